// Every limit of the HTTP layer, with its value, in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace corvane::http {

// Request line and headers together; a bulk read can carry thousands of ids in its URL.
inline constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;

// The longest name or value one header field may have: Beast's header container cannot hold more
// (it throws std::length_error). Requests with a longer field are refused with 431; a redirect
// whose Location would be longer is answered 414 instead.
inline constexpr std::size_t kMaxFieldBytes = 65533;

// Larger request bodies are refused with 413 before any handler runs.
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

// After an error answer the connection is closed; unread input is drained for at most this long
// and this much, so that the client sees the answer instead of a reset.
inline constexpr std::chrono::milliseconds kLingerTime{1000};
inline constexpr std::size_t kLingerBytes = 32 * 1024 * 1024;

}  // namespace corvane::http

// What the server prints on standard output: the start-up banner, with the store's location
// masked (db/location_mask.h), and the two shutdown lines.
#pragma once

#include <string>
#include <string_view>

namespace corvane::server {

inline constexpr std::string_view kShuttingDownLine = "\n🛑 Shutting down server...\n";
inline constexpr std::string_view kShutdownCompleteLine = "✅ Server shutdown complete\n";

// The 14-line banner; `location` is shown masked, `addr` is ":" and the port.
std::string bannerText(std::string_view location, std::string_view addr);

}  // namespace corvane::server

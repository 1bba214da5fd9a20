// The bytes of a gzip member, for tests that check what a compressed answer holds.
#pragma once

#include <optional>
#include <string>

namespace corvane::testing {

// What the member holds, or nullopt when `member` is not exactly one whole gzip member.
std::optional<std::string> gunzip(const std::string& member);

}  // namespace corvane::testing

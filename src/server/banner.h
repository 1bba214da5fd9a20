// What the server prints on standard output: the start-up banner and the two shutdown lines,
// and the mask that hides a connection URL's password wherever the location is shown.
#pragma once

#include <string>
#include <string_view>

namespace corvane::server {

inline constexpr std::string_view kShuttingDownLine = "\n🛑 Shutting down server...\n";
inline constexpr std::string_view kShutdownCompleteLine = "✅ Server shutdown complete\n";

// The 14-line banner; `location` is shown masked, `addr` is ":" and the port.
std::string bannerText(std::string_view location, std::string_view addr);

// The location with the password of a connection URL (user:password@, or a password=
// setting) replaced by "xxxxx"; other text is returned unchanged.
std::string maskPassword(std::string_view location);

// `message` with every occurrence of `location` replaced by its masked form.
std::string maskLocationIn(std::string_view message, std::string_view location);

}  // namespace corvane::server

// Store locations as they may be shown: a PostgreSQL location's password, in a URL or a
// key=value setting, replaced by "xxxxx", so that no banner, log line or error text shows it.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace corvane::db {

// The location with the password of a connection URL (user:password@, or a password=
// setting) replaced by "xxxxx"; other text is returned unchanged.
std::string maskPassword(std::string_view location);

// `message` with every occurrence of `location` replaced by its masked form.
std::string maskLocationIn(std::string_view message, std::string_view location);

}  // namespace corvane::db

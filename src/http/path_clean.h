// Path cleaning for routing: the canonical form of a decoded request path, so that "." and ".."
// segments and repeated slashes never reach a handler.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace corvane::http {

// An empty path becomes "/", a leading "/" is added when missing, "." and ".." segments are
// resolved and repeated slashes collapse, as for file paths; a trailing "/" of the input is kept
// unless the result is "/".
std::string cleanPath(std::string_view path);

// True exactly when cleanPath(path) == path, found without building the clean form.
bool isCleanPath(std::string_view path);

}  // namespace corvane::http

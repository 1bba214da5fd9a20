// Texts shown in messages: in double quotes, with backslash escapes for quotes, backslashes,
// controls, invisible and unassigned code points and each byte of ill-formed UTF-8, so that
// whatever a user typed shows unambiguously on one line.
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

std::string quoted(std::string_view text);

}  // namespace corvane

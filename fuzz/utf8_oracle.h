// An independent account of UTF-8 for the fuzz targets' checks, built on ICU's decoder rather
// than on the server's own, so that a fault in the server's UTF-8 handling cannot hide itself.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace corvane::fuzz {

// `text` with each byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD: the
// repair that the JSON reader applies to request texts and the writer to answers.
std::string repairUtf8(std::string_view text);

bool isValidUtf8(std::string_view text);

}  // namespace corvane::fuzz

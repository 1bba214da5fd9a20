// The request path as the request log line shows it: escaped so that one request always gives
// exactly one line that no reader can take for another's, and cut so that one request cannot
// flood the log.
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace corvane::api {

// Appends `path` as it is logged. Written as \xNN (lower-case hex), one escape per byte: bytes
// below 0x20, 0x7F and the backslash (so that every backslash of a logged path begins an escape
// of one byte, and no text of the path reads as one), the C1 controls U+0080-U+009F, U+2028 and
// U+2029, and each byte that is not part of well-formed UTF-8. Every other character goes in as
// it is. A path over tuning::kMaxLoggedPathBytes is cut there, or before the character that
// crosses it, and followed by "...[+N bytes]", N being the bytes of the path left out.
void appendLoggedPath(std::string& text, std::string_view path);

}  // namespace corvane::api

// The JSON reader of the API request bodies: reads the first JSON value of a body into a flat
// record of text and signed 64-bit integer fields.
//
// The value must be an object or null; whatever follows it is not looked at. Keys match a field
// by their exact text first, else ignoring letter case (Unicode simple case folding); keys that
// match no field are checked for well-formedness and skipped. Texts are unescaped and repaired:
// invalid UTF-8 bytes and escaped lone surrogates become U+FFFD.
//
// Thread safety: readJsonObject keeps no state between calls; concurrent calls are safe as long as
// they do not share target fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace corvane::api {

// How deep arrays and objects may nest, the body's own object included; deeper bodies are refused
// so that no input can make the reader's memory grow without bound.
inline constexpr std::size_t kMaxJsonDepth = 10000;

// One field of the record being read. `key` is the field's exact JSON key, ASCII only. A text
// field takes a JSON string; an integer field takes a number without fraction or exponent within
// the signed 64-bit range. For either, null leaves the target as it is.
struct JsonField {
  std::string_view key;
  std::variant<std::string*, std::int64_t*> target;
};

// Reads the first JSON value of `body` into the targets of `fields`, which must stay valid for the
// call. A target is written each time a member's key matches its field, so the last occurrence of
// a key counts; targets that no member names are left as they are. Fails when the body is empty,
// is not well-formed JSON up to the end of its first value, is neither an object nor null, nests
// deeper than kMaxJsonDepth, or has a member whose value does not fit its field. After a failure
// the targets hold unspecified values.
[[nodiscard]] Status readJsonObject(std::string_view body, std::span<const JsonField> fields);

}  // namespace corvane::api

// The JSON writer of the API answers: compact JSON (no blanks between tokens) appended to a
// string, with the escaping rules that reach clients: markup characters and the line and paragraph
// separators as \u escapes, and every byte that is not part of valid UTF-8 as \ufffd (or, for
// corvane-admin's export, as the character U+FFFD itself: see Repair).
//
// Thread safety: a JsonWriter is used by one thread; the free functions are pure and may be called
// from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::api {

// The length of the well-formed UTF-8 sequence at the start of `text` (1 to 4), or 0 when the
// first byte does not begin one: a stray continuation byte, an overlong form, an encoded
// surrogate, a code point above U+10FFFF or a sequence cut short. Repairing text by replacing one
// byte with U+FFFD wherever this is 0 gives what a standard UTF-8 decoder gives. `text` must not
// be empty. The reader repairs request texts by the same rule.
std::size_t utf8SequenceLength(std::string_view text);

// How a byte that is not part of valid UTF-8 is repaired: as the escape \ufffd (the answers), or
// as the character U+FFFD itself, the bytes a reader of the string then holds, so that writing
// what was read gives the same bytes again (corvane-admin's export).
enum class Repair { kEscape, kCharacter };

// Appends `text` as a quoted JSON string.
void appendJsonString(std::string& out, std::string_view text, Repair repair = Repair::kEscape);

// The printable ASCII bytes that a JSON string holds only as escapes: the quote, the backslash,
// and the markup characters.
inline constexpr std::array<char, 5> kEscapedPrintables = {'"', '\\', '<', '>', '&'};

// Whether an ASCII byte is written as it is inside a JSON string (not a control character and
// not one of kEscapedPrintables).
constexpr bool isPlainAscii(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte > 0x7f) return false;
  for (char escaped : kEscapedPrintables) {
    if (c == escaped) return false;
  }
  return true;
}

// An object key fixed in the code, checked when it is compiled to need no escaping, so that it is
// written as it is.
class JsonKey {
 public:
  consteval JsonKey(const char* name) : name_(name) {  // implicit: a literal is a key
    for (char c : name_) {
      if (!isPlainAscii(c)) throw "a JSON key written as it is must need no escaping";
    }
  }
  constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

// Builds one JSON value into a string it does not own; separating commas are written
// automatically. Calls must form a well-formed value: key() only directly inside an object and
// before each of its values, every begin matched by its end. The string must outlive the writer.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, Repair repair = Repair::kEscape)
      : out_(out), repair_(repair) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(JsonKey name);
  void string(std::string_view text);
  void integer(std::int64_t value);

  // Writes the instant as an RFC 3339 string in the server's local time zone. Returns false and
  // writes nothing when the instant cannot be written (see base/local_time.h); the value being
  // built is then incomplete and the caller drops it.
  [[nodiscard]] bool time(std::int64_t unixSeconds);

 private:
  void separate();

  std::string& out_;
  const Repair repair_;
  bool afterValue_ = false;  // a value just ended, so the next value or key needs a comma
  // The text of the last instant written: the items of a list often share their seconds.
  std::int64_t lastTimeSeconds_ = 0;
  std::array<char, 32> lastTime_{};
  std::size_t lastTimeLength_ = 0;  // 0 until an instant has been written
};

}  // namespace corvane::api

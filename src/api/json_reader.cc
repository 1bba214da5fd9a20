#include "api/json_reader.h"

#include <charconv>
#include <string>
#include <system_error>
#include <utility>

#include "api/json_writer.h"

namespace corvane::api {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

bool isJsonWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Field keys are ASCII, so the only non-ASCII letters that fold onto them are U+017F (long s,
// folds to 's') and U+212A (Kelvin sign, folds to 'k').
bool equalFold(std::string_view fieldKey, std::string_view key) {
  std::size_t at = 0;
  for (const char wanted : fieldKey) {
    if (at >= key.size()) return false;
    const char lower = lowerAscii(wanted);
    if (static_cast<unsigned char>(key[at]) < 0x80) {
      if (lowerAscii(key[at]) != lower) return false;
      ++at;
    } else if (lower == 's' && key.substr(at, 2) == "\xC5\xBF") {
      at += 2;
    } else if (lower == 'k' && key.substr(at, 3) == "\xE2\x84\xAA") {
      at += 3;
    } else {
      return false;
    }
  }
  return at == key.size();
}

// What a value other than null starting with `c` is, for type errors; nullptr when no such value
// starts so. Callers have taken null already, since it fits every field.
const char* valueKind(char c) {
  switch (c) {
    case '{': return "an object";
    case '[': return "an array";
    case '"': return "a string";
    case 't':
    case 'f': return "a boolean";
    default: return c == '-' || isDigit(c) ? "a number" : nullptr;
  }
}

struct NumberShape {
  std::size_t integerEnd;  // offset just past the sign and the integer digits
  bool hasFraction;
  bool hasExponent;
};

// One pass over the body; positions are byte offsets into it.
class Reader {
 public:
  Reader(std::string_view body, std::span<const JsonField> fields) : body_(body), fields_(fields) {}

  Status readBody() {
    skipWhitespace();
    if (atEnd()) return unexpectedEnd();
    const char first = peek();
    if (first == 'n') return readLiteral("null");
    if (first != '{') {
      const char* kind = valueKind(first);
      if (kind == nullptr) return invalidCharacter("looking for beginning of value");
      return Error(std::string("cannot read ") + kind + " as an object");
    }
    ++pos_;
    skipWhitespace();
    if (!atEnd() && peek() == '}') return Status::success();
    for (;;) {
      if (Status s = readKeyAndColon(&key_); !s) return s;
      const JsonField* field = match(key_);
      if (Status s = field != nullptr ? readMember(*field) : skipValue(); !s) return s;
      skipWhitespace();
      if (atEnd()) return unexpectedEnd();
      if (peek() == '}') return Status::success();
      if (peek() != ',') return invalidCharacter("after object key:value pair");
      ++pos_;
      skipWhitespace();
    }
  }

 private:
  bool atEnd() const { return pos_ >= body_.size(); }
  char peek() const { return body_[pos_]; }

  void skipWhitespace() {
    while (!atEnd() && isJsonWhitespace(peek())) ++pos_;
  }

  Error unexpectedEnd() const { return Error("unexpected end of JSON input"); }

  // The error for the byte at pos_, or the end-of-input error when there is none.
  Error invalidCharacter(std::string_view context) const {
    if (atEnd()) return unexpectedEnd();
    const unsigned char byte = static_cast<unsigned char>(peek());
    std::string text = "invalid character ";
    if (byte > 0x20 && byte < 0x7F) {
      text.append("'").append(1, static_cast<char>(byte)).append("'");
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      text.append("byte 0x").append(1, kHex[byte >> 4]).append(1, kHex[byte & 0xF]);
    }
    text.append(" ").append(context).append(" at offset ").append(std::to_string(pos_));
    return Error(std::move(text));
  }

  Error typeError(const char* kind, const char* fieldType, const JsonField& field) const {
    return Error(std::string("cannot read ") + kind + " into " + fieldType + " field \"" +
                 std::string(field.key) + "\"");
  }

  const JsonField* match(std::string_view key) const {
    for (const JsonField& field : fields_) {
      if (field.key == key) return &field;
    }
    for (const JsonField& field : fields_) {
      if (equalFold(field.key, key)) return &field;
    }
    return nullptr;
  }

  // At the start of a member: reads its key into `key` (nullptr: discards it), the colon and the
  // whitespace around it.
  Status readKeyAndColon(std::string* key) {
    if (atEnd() || peek() != '"') {
      return invalidCharacter("looking for beginning of object key string");
    }
    if (key != nullptr) key->clear();
    if (Status s = readString(key); !s) return s;
    skipWhitespace();
    if (atEnd() || peek() != ':') return invalidCharacter("after object key");
    ++pos_;
    skipWhitespace();
    return Status::success();
  }

  Status readMember(const JsonField& field) {
    if (atEnd()) return unexpectedEnd();
    const char first = peek();
    if (first == 'n') return readLiteral("null");
    const char* kind = valueKind(first);
    if (kind == nullptr) return invalidCharacter("looking for beginning of value");
    if (std::string* const* text = std::get_if<std::string*>(&field.target)) {
      if (first != '"') return typeError(kind, "text", field);
      (*text)->clear();
      return readString(*text);
    }
    if (first != '-' && !isDigit(first)) return typeError(kind, "integer", field);
    const std::size_t start = pos_;
    NumberShape shape{};
    if (Status s = scanNumber(shape); !s) return s;
    if (shape.hasFraction) return typeError("a number with a fraction", "integer", field);
    if (shape.hasExponent) return typeError("a number with an exponent", "integer", field);
    std::int64_t value = 0;
    const auto [end, error] =
        std::from_chars(body_.data() + start, body_.data() + shape.integerEnd, value);
    if (error != std::errc() || end != body_.data() + shape.integerEnd) {
      return Error("number " + std::string(body_.substr(start, shape.integerEnd - start)) +
                   " is out of the range of integer field \"" + std::string(field.key) + "\"");
    }
    *std::get<std::int64_t*>(field.target) = value;
    return Status::success();
  }

  Status readLiteral(std::string_view literal) {
    for (const char c : literal) {
      if (atEnd() || peek() != c) return invalidCharacter("in literal");
      ++pos_;
    }
    return Status::success();
  }

  // RFC 8259 number grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  Status scanNumber(NumberShape& shape) {
    if (peek() == '-') ++pos_;
    if (atEnd()) return unexpectedEnd();
    if (peek() == '0') {
      ++pos_;
    } else if (isDigit(peek())) {
      while (!atEnd() && isDigit(peek())) ++pos_;
    } else {
      return invalidCharacter("in numeric literal");
    }
    shape.integerEnd = pos_;
    if (!atEnd() && peek() == '.') {
      shape.hasFraction = true;
      ++pos_;
      if (Status s = scanDigits(); !s) return s;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      shape.hasExponent = true;
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (Status s = scanDigits(); !s) return s;
    }
    return Status::success();
  }

  Status scanDigits() {
    if (atEnd() || !isDigit(peek())) return invalidCharacter("in numeric literal");
    while (!atEnd() && isDigit(peek())) ++pos_;
    return Status::success();
  }

  // At an opening quote: reads the string, unescaped and repaired, appending it to `out` unless
  // that is nullptr. Unchanged runs of bytes are appended in one go.
  Status readString(std::string* out) {
    ++pos_;
    std::size_t runStart = pos_;
    const auto flush = [&] {
      if (out != nullptr) out->append(body_.data() + runStart, pos_ - runStart);
    };
    for (;;) {
      if (atEnd()) return unexpectedEnd();
      const unsigned char byte = static_cast<unsigned char>(peek());
      if (byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\') {
        ++pos_;
        continue;
      }
      if (byte == '"') {
        flush();
        ++pos_;
        return Status::success();
      }
      if (byte < 0x20) return invalidCharacter("in string literal");
      if (byte >= 0x80) {
        if (const std::size_t length = utf8SequenceLength(body_.substr(pos_)); length != 0) {
          pos_ += length;
          continue;
        }
        flush();
        if (out != nullptr) out->append(kReplacementUtf8);
        runStart = ++pos_;
        continue;
      }
      flush();
      if (Status s = readEscape(out); !s) return s;
      runStart = pos_;
    }
  }

  // At a backslash inside a string.
  Status readEscape(std::string* out) {
    ++pos_;
    if (atEnd()) return unexpectedEnd();
    char decoded;
    switch (peek()) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': return readUnicodeEscape(out);
      default: return invalidCharacter("in string escape code");
    }
    ++pos_;
    if (out != nullptr) out->push_back(decoded);
    return Status::success();
  }

  // At the 'u' of \uXXXX; a high surrogate takes a directly following escaped low surrogate with
  // it, and any surrogate left alone becomes U+FFFD.
  Status readUnicodeEscape(std::string* out) {
    ++pos_;
    char32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = atEnd() ? -1 : hexValue(peek());
      if (digit < 0) return invalidCharacter("in \\u hexadecimal character escape");
      cp = cp << 4 | static_cast<char32_t>(digit);
      ++pos_;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const char32_t low = peekEscapedLowSurrogate();
      if (low != 0) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        pos_ += 6;
      } else {
        cp = kReplacementCharacter;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = kReplacementCharacter;
    }
    if (out != nullptr) appendUtf8(*out, cp);
    return Status::success();
  }

  // The low surrogate escaped as \uXXXX at pos_, or 0 when there is none; reads nothing, so that a
  // malformed escape there is reported where it stands.
  char32_t peekEscapedLowSurrogate() const {
    if (body_.size() - pos_ < 6 || body_[pos_] != '\\' || body_[pos_ + 1] != 'u') return 0;
    char32_t cp = 0;
    for (std::size_t i = pos_ + 2; i < pos_ + 6; ++i) {
      const int digit = hexValue(body_[i]);
      if (digit < 0) return 0;
      cp = cp << 4 | static_cast<char32_t>(digit);
    }
    return cp >= 0xDC00 && cp <= 0xDFFF ? cp : 0;
  }

  // Checks and passes over one value of any shape without recursing: open containers are kept on
  // an explicit stack, so the body's nesting cannot reach the call stack.
  Status skipValue() {
    open_.clear();
    for (;;) {
      if (atEnd()) return unexpectedEnd();
      bool valueEnded = true;
      switch (peek()) {
        case '{':
        case '[': {
          const char opening = peek();
          if (open_.size() + 2 > kMaxJsonDepth) {
            return Error("JSON nesting deeper than " + std::to_string(kMaxJsonDepth) +
                         " at offset " + std::to_string(pos_));
          }
          open_.push_back(opening);
          ++pos_;
          skipWhitespace();
          const char closing = opening == '{' ? '}' : ']';
          if (!atEnd() && peek() == closing) {
            ++pos_;
            open_.pop_back();
          } else if (opening == '{') {
            if (Status s = readKeyAndColon(nullptr); !s) return s;
            valueEnded = false;
          } else {
            valueEnded = false;
          }
          break;
        }
        case '"':
          if (Status s = readString(nullptr); !s) return s;
          break;
        case 't':
          if (Status s = readLiteral("true"); !s) return s;
          break;
        case 'f':
          if (Status s = readLiteral("false"); !s) return s;
          break;
        case 'n':
          if (Status s = readLiteral("null"); !s) return s;
          break;
        default: {
          if (peek() != '-' && !isDigit(peek())) {
            return invalidCharacter("looking for beginning of value");
          }
          NumberShape shape{};
          if (Status s = scanNumber(shape); !s) return s;
        }
      }
      // After a complete value: close every container that ends here, then stop at the start of
      // the next value, or return when the outermost one has ended.
      while (valueEnded) {
        if (open_.empty()) return Status::success();
        skipWhitespace();
        if (atEnd()) return unexpectedEnd();
        const bool inObject = open_.back() == '{';
        if (peek() == (inObject ? '}' : ']')) {
          ++pos_;
          open_.pop_back();
          continue;
        }
        if (peek() != ',') {
          return invalidCharacter(inObject ? "after object key:value pair" : "after array element");
        }
        ++pos_;
        skipWhitespace();
        if (inObject) {
          if (Status s = readKeyAndColon(nullptr); !s) return s;
        }
        valueEnded = false;
      }
    }
  }

  std::string_view body_;
  std::span<const JsonField> fields_;
  std::size_t pos_ = 0;
  std::string key_;   // the key of the current member, unescaped
  std::string open_;  // the containers open while skipping a value, '{' or '[' each
};

}  // namespace

Status readJsonObject(std::string_view body, std::span<const JsonField> fields) {
  return Reader(body, fields).readBody();
}

}  // namespace corvane::api

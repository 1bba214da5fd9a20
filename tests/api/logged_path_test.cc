#include "api/logged_path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/tuning.h"

namespace corvane::api {
namespace {

using namespace std::string_view_literals;

std::string logged(std::string_view path) {
  std::string text = "GET ";
  appendLoggedPath(text, path);
  return text.substr(4);
}

struct Case {
  const char* name;
  std::string_view path;
  std::string_view logged;
};

// Every byte that a reader of the log could take for something else is written as \xNN: what
// would end the line or change the terminal, the backslash that begins each escape, and each byte
// of what is not a well-formed character; every other character goes in as it is.
TEST(LoggedPath, EscapesWhatCouldForgeALine) {
  const Case cases[] = {
      {"plain", "/api/content/hero-title", "/api/content/hero-title"},
      {"empty", "", ""},
      {"blank and punctuation", "/a b~!\"'<>[]", "/a b~!\"'<>[]"},
      {"line feed", "/a\nb", R"(/a\x0ab)"},
      {"carriage return and tab", "\r\t", R"(\x0d\x09)"},
      {"nul", "a\0b"sv, R"(a\x00b)"},
      {"escape and unit separator", "\x1b[2J\x1f", R"(\x1b[2J\x1f)"},
      {"delete", "\x7f", R"(\x7f)"},
      {"backslash", "/a\\b", R"(/a\x5cb)"},
      {"an escape's text", R"(/a\x0a)", R"(/a\x5cx0a)"},
      {"two-byte character", "/caf\xc3\xa9", "/caf\xc3\xa9"},
      {"three-byte character", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"four-byte character", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"first C1 control", "\xc2\x80", R"(\xc2\x80)"},
      {"next line (U+0085)", "a\xc2\x85z", R"(a\xc2\x85z)"},
      {"last C1 control", "\xc2\x9f", R"(\xc2\x9f)"},
      {"no-break space after them", "\xc2\xa0", "\xc2\xa0"},
      {"line separator", "\xe2\x80\xa8", R"(\xe2\x80\xa8)"},
      {"paragraph separator", "\xe2\x80\xa9", R"(\xe2\x80\xa9)"},
      {"the character before them", "\xe2\x80\xa7", "\xe2\x80\xa7"},
      {"stray continuation byte", "a\x80z", R"(a\x80z)"},
      {"byte never in UTF-8", "\xff\xfe", R"(\xff\xfe)"},
      {"overlong slash", "\xc0\xaf", R"(\xc0\xaf)"},
      {"encoded surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
      {"sequence cut short by ASCII", "\xe2\x82z", R"(\xe2\x82z)"},
      {"sequence cut short by the end", "a\xf0\x9f\x98", R"(a\xf0\x9f\x98)"},
  };
  for (const Case& c : cases) EXPECT_EQ(logged(c.path), c.logged) << c.name;
}

// One byte alone is either printable ASCII, written as it is, or an escape of itself.
TEST(LoggedPath, EveryByteAloneIsItselfOrItsEscape) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    const std::string path(1, static_cast<char>(b));
    const bool plain = b >= 0x20 && b < 0x7f && b != '\\';
    const std::string escape = std::string("\\x") + kHex[b >> 4] + kHex[b & 15];
    EXPECT_EQ(logged(path), plain ? path : escape) << b;
  }
}

// A path longer than the limit is cut at a character, never inside one, and says how many of its
// bytes were left out; escapes do not count against the limit.
TEST(LoggedPath, ALongPathIsCutWithTheCountOfWhatWasLeftOut) {
  constexpr std::size_t kMax = tuning::kMaxLoggedPathBytes;
  static_assert(kMax == 4096);
  std::string escapedLineFeeds;
  for (std::size_t i = 0; i < kMax; ++i) escapedLineFeeds.append(R"(\x0a)");
  const std::string a(kMax, 'a');
  const struct {
    const char* name;
    std::string path;
    std::string logged;
  } cases[] = {
      {"at the limit", a, a},
      {"one byte over", a + "b", a + "...[+1 bytes]"},
      {"1 MiB", std::string(1 << 20, 'a'), a + "...[+1044480 bytes]"},
      {"a character across the limit", a.substr(1) + "\xc3\xa9z", a.substr(1) + "...[+3 bytes]"},
      {"a character ending at the limit", a.substr(2) + "\xc3\xa9z", a.substr(2) + "\xc3\xa9...[+1 bytes]"},
      {"an invalid byte at the limit", a.substr(1) + "\xff\xff", a.substr(1) + R"(\xff...[+1 bytes])"},
      {"escaped bytes at the limit", std::string(kMax, '\n'), escapedLineFeeds},
      {"escaped bytes over it", std::string(kMax + 2, '\n'), escapedLineFeeds + "...[+2 bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(logged(c.path), c.logged) << c.name;
}

}  // namespace
}  // namespace corvane::api

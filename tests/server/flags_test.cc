/*
 * Feeds argument lists to the flag parser and compares each outcome, rendered as one line of text,
 * with the expected line. The small builders run, error and badPort produce the expected side in
 * the same form as render, so a change to one form needs the other changed too. Cases are tables
 * handed to expectCases, which reports the arguments of a failing row. The usage text is checked
 * separately.
 */
#include "server/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::server {
namespace {

// A parse outcome rendered whole, so one comparison shows every difference.
std::string render(const FlagResult& result) {
  switch (result.outcome) {
    case FlagResult::Outcome::kRun:
      // Both settings are printed, so a case about one flag also checks that the other kept its
      // default.
      return "run port=" + std::to_string(result.settings.port) + " db=" + result.settings.dbPath;
    case FlagResult::Outcome::kHelp:
      return "help";
    case FlagResult::Outcome::kError:
      return "error: " + result.message;
  }
  // Reached only if outcome holds none of the values above. Without a default label the compiler
  // can warn when a new outcome is not handled.
  return "unknown outcome";
}

// The default for db repeats the parser's own default, so it must change along with it. The port
// is 64 bits wide because the parser takes the whole signed range.
std::string run(std::int64_t port, const std::string& db = "./corvane.db") {
  return "run port=" + std::to_string(port) + " db=" + db;
}
std::string error(const std::string& message) { return "error: " + message; }
const std::string kHelp = "help";

const std::string kRange = "value out of range";

// quotedValue includes its quotation marks, hence raw strings such as R"("abc")" in the tables.
// The message has a single dash before port, even when the argument was written with two.
std::string badPort(const std::string& quotedValue, const std::string& cause = "parse error") {
  return error("invalid value " + quotedValue + " for flag -port: " + cause);
}

struct Case {
  std::vector<std::string> args;
  std::string expected;
};

void expectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The views point into c.args, which outlives the call to parseFlags.
    const std::vector<std::string_view> views(c.args.begin(), c.args.end());
    std::string shown;
    // Brackets make an empty argument or one with spaces visible in the failure text.
    for (const std::string& arg : c.args) shown += "[" + arg + "]";
    EXPECT_EQ(render(parseFlags(views)), c.expected) << "args: " << shown;
  }
}

// A flag takes its value after the first equals sign or from the next argument, so "-db=a=b" gives
// "a=b". When a flag is repeated the last one wins. Arguments are handled from left to right and
// the first fault or help request ends the parse: "-h" before a bad port gives help, after it the
// port error.
TEST(ParseFlags, SyntaxOfTheCommandLine) {
  expectCases({
      {{}, run(8080)},
      {{"-port", "9000"}, run(9000)},
      {{"--port", "9000"}, run(9000)},
      {{"-port=9000"}, run(9000)},
      {{"--port=9000"}, run(9000)},
      {{"-db", "data/site.db"}, run(8080, "data/site.db")},
      {{"--db=postgres://u:p@h/d?x=1"}, run(8080, "postgres://u:p@h/d?x=1")},
      {{"-db=a=b"}, run(8080, "a=b")},
      {{"-db="}, run(8080, "")},
      {{"-db", ""}, run(8080, "")},
      // The next argument is the value whatever it looks like.
      {{"-db", "-x"}, run(8080, "-x")},
      {{"-db", "--"}, run(8080, "--")},
      {{"-port", "-5"}, run(-5)},
      {{"-port", "1", "-port", "2"}, run(2)},
      {{"-db", "a", "--db=b", "-port", "7"}, run(7, "b")},
      // Parsing stops at the first non-flag or after "--"; the rest is ignored.
      {{"-port", "9000", "extra", "-db", "x"}, run(9000)},
      {{"extra", "-port", "1"}, run(8080)},
      {{"-", "-port", "1"}, run(8080)},
      {{"--", "-port", "1"}, run(8080)},
      {{"-port", "1", "--", "-port", "2"}, run(1)},
      {{"-port", "1", "--", "-verbose"}, run(1)},
      // Help, whatever value follows the name, and wherever it stands before a fault.
      {{"-h"}, kHelp},
      {{"--h"}, kHelp},
      {{"-help"}, kHelp},
      {{"--help"}, kHelp},
      {{"-help=1"}, kHelp},
      {{"-h=x"}, kHelp},
      {{"-port", "1", "-h"}, kHelp},
      {{"-h", "-port", "abc"}, kHelp},
      {{"-port", "abc", "-h"}, badPort(R"("abc")")},
      {{"--", "-h"}, run(8080)},
      // Faults.
      {{"-verbose"}, error("flag provided but not defined: -verbose")},
      {{"--verbose=1"}, error("flag provided but not defined: -verbose")},
      {{"-Port", "1"}, error("flag provided but not defined: -Port")},
      {{"-port"}, error("flag needs an argument: -port")},
      {{"-db", "x", "--db"}, error("flag needs an argument: -db")},
      {{"-port="}, badPort(R"("")")},
      {{"---port"}, error("bad flag syntax: ---port")},
      {{"-=1"}, error("bad flag syntax: -=1")},
      {{"--=1"}, error("bad flag syntax: --=1")},
      {{"-port", "1", "---", "-port", "2"}, error("bad flag syntax: ---")},
  });
}

TEST(ParseFlags, PortNumbers) {
  // The prefix picks the base, and a bare leading zero means octal: 010 is 8 and 08 is an error,
  // while 0x1F90 is 4096 + 3840 + 144 = 8080. An underscore may stand between digits or right
  // after a prefix. The limits are those of a signed 64-bit integer, not of a port number. The
  // lowest is written as -9223372036854775807 - 1 because its digits alone do not fit the type.
  // 99999999999999999999_ exceeds even 64 unsigned bits while scanning, so range is reported;
  // 9223372036854775808_ still fits those, so its underscore is found first.
  expectCases({
      {{"-port=0x1F90"}, run(8080)},
      {{"-port=0X1f90"}, run(8080)},
      {{"-port", "010"}, run(8)},
      {{"-port", "0"}, run(0)},
      {{"-port", "-0"}, run(0)},
      {{"-port", "+42"}, run(42)},
      {{"-port", "0b1010"}, run(10)},
      {{"-port", "0B11"}, run(3)},
      {{"-port", "0o17"}, run(15)},
      {{"-port", "0O17"}, run(15)},
      {{"-port", "-0x10"}, run(-16)},
      {{"-port", "1_000"}, run(1000)},
      {{"-port", "0x_1F"}, run(31)},
      {{"-port", "0_7"}, run(7)},
      {{"-port", "-1_0"}, run(-10)},
      {{"-port", "9223372036854775807"}, run(9223372036854775807)},
      {{"-port", "-9223372036854775808"}, run(-9223372036854775807 - 1)},
      {{"-port", "0x7fffffffffffffff"}, run(9223372036854775807)},
      {{"-port", "abc"}, badPort(R"("abc")")},
      {{"-port", "+"}, badPort(R"("+")")},
      {{"-port", "-"}, badPort(R"("-")")},
      {{"-port", "+-1"}, badPort(R"("+-1")")},
      {{"-port", " 1"}, badPort(R"(" 1")")},
      {{"-port", "1.5"}, badPort(R"("1.5")")},
      {{"-port", "0x"}, badPort(R"("0x")")},
      {{"-port", "0b"}, badPort(R"("0b")")},
      {{"-port", "08"}, badPort(R"("08")")},
      {{"-port", "0b102"}, badPort(R"("0b102")")},
      {{"-port", "0o8"}, badPort(R"("0o8")")},
      {{"-port", "0x1g"}, badPort(R"("0x1g")")},
      {{"-port", "_1"}, badPort(R"("_1")")},
      {{"-port", "1_"}, badPort(R"("1_")")},
      {{"-port", "1__0"}, badPort(R"("1__0")")},
      {{"-port", "0x_"}, badPort(R"("0x_")")},
      {{"-port", "-_1"}, badPort(R"("-_1")")},
      {{"-port", "9223372036854775808"}, badPort(R"("9223372036854775808")", kRange)},
      {{"-port", "-9223372036854775809"}, badPort(R"("-9223372036854775809")", kRange)},
      {{"-port", "18446744073709551616"}, badPort(R"("18446744073709551616")", kRange)},
      {{"-port", "0x8000000000000000"}, badPort(R"("0x8000000000000000")", kRange)},
      // Between an overflow and a bad character the first one met decides; misplaced
      // separators count only once every digit has scanned.
      {{"-port", "99999999999999999999x"}, badPort(R"("99999999999999999999x")", kRange)},
      {{"-port", "x99999999999999999999"}, badPort(R"("x99999999999999999999")")},
      {{"-port", "99999999999999999999_"}, badPort(R"("99999999999999999999_")", kRange)},
      {{"-port", "9223372036854775808_"}, badPort(R"("9223372036854775808_")")},
  });
}

// Bad values are quoted in the error line with backslash escapes; printable characters,
// non-ASCII ones included, stay as they are.
TEST(ParseFlags, QuotesTheBadValue) {
  const std::vector<std::pair<std::string, std::string>> values = {
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"1\n", R"("1\n")"},
      {"\a\b\f\r\t\v", R"("\a\b\f\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                    // é
      {"\xe6\x97\xa5", "\"\xe6\x97\xa5\""},                  // 日
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},          // U+1F600, a symbol
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                  // U+FFFD itself
      {"\xff", R"("\xff")"},                                 // never valid
      {"a\xe2\x82", R"("a\xe2\x82")"},                       // cut short
      {"\xe2\x82x", R"("\xe2\x82x")"},                       // cut short, then ASCII
      {"\xc0\xaf", R"("\xc0\xaf")"},                         // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                 // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},         // above U+10FFFF
      {"\xc2\x85", R"("\u0085")"},                           // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                           // no-break space
      {"\xc2\xad", R"("\u00ad")"},                           // soft hyphen
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},     // line and paragraph separators
      {"\xef\xbb\xbf", R"("\ufeff")"},                       // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},                       // private use
      {"\xef\xbf\xbe", R"("\ufffe")"},                       // noncharacter
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},               // tag character, a format char
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},               // supplementary private use
  };
  std::vector<Case> cases;
  for (const auto& [value, quotedValue] : values) {
    // The value is an argument of its own, so nothing in it can be taken for flag syntax. None of
    // the values is a number, so the default cause fits them all.
    cases.push_back({{"-port", value}, badPort(quotedValue)});
  }
  expectCases(cases);
}

// The program name is printed as given, directory included. Each description sits on its own line
// after four spaces and a tab, and only the string default is in quotes.
TEST(UsageText, ListsTheFlagsAlphabeticallyWithTheirDefaults) {
  EXPECT_EQ(usageText("./corvane-server"),
            "Usage of ./corvane-server:\n"
            "  -db string\n"
            "    \tSQLite database path (default \"./corvane.db\")\n"
            "  -port int\n"
            "    \tServer port (default 8080)\n");
  const std::string firstLine = "Usage of bin/corvane:\n";
  EXPECT_EQ(usageText("bin/corvane").substr(0, firstLine.size()), firstLine);
}

}  // namespace
}  // namespace corvane::server

/*
 * Parses the command line into Settings and writes the usage text, both from the table kFlags.
 * parseFlags() splits each argument into name and value, finds the row by name and lets the row's
 * setter convert and store the value. A setter reports bad input as a Status, which parseFlags()
 * turns into a message naming the flag. Errors and help return default Settings, so values stored
 * before them do not reach the caller.
 */
#include "server/flags.h"

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

#include "base/quoted.h"
#include "base/result.h"

namespace corvane::server {
namespace {

using Outcome = FlagResult::Outcome;

Error syntaxError() { return Error("parse error"); }
Error rangeError() { return Error("value out of range"); }

// Setting this bit lowers ASCII letters but alters other characters too, so use the result only to
// compare with letters.
char lower(char c) { return static_cast<char>(c | 0x20); }

// After a successful scan only digits and "_" are left; each "_" must follow a digit (or the
// base prefix) and precede one.
bool separatorsWellPlaced(std::string_view digits, bool afterPrefix) {
  // Starting from `afterPrefix` allows "0x_1F" and refuses "_1"; "1__0" fails at its second
  // separator, and "1_" at the final return.
  bool lastWasDigit = afterPrefix;
  for (char c : digits) {
    if (c == '_' && !lastWasDigit) return false;
    lastWasDigit = c != '_';
  }
  return lastWasDigit;
}

// A signed 64-bit integer with optional sign, base prefix and "_" separators. Written here
// because std::from_chars knows neither prefixes nor separators. The first fault met from the
// left decides between the two errors; separators are judged only once the digits have scanned.
Result<std::int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return syntaxError();

  unsigned base = 10;
  std::size_t prefix = 0;
  if (text[0] == '0') {
    // A letter counts as a prefix only with something after it: "0x" is read as octal, where the x
    // is a syntax error. "0o17" gives 15, "010" gives 8, and a lone "0" leaves no digits and
    // yields 0.
    const char letter = text.size() >= 3 ? lower(text[1]) : '\0';
    base = letter == 'b' ? 2 : letter == 'x' ? 16 : 8;
    prefix = letter == 'b' || letter == 'o' || letter == 'x' ? 2 : 1;
  }
  const std::string_view digits = text.substr(prefix);

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t magnitude = 0;
  bool separators = false;
  for (char c : digits) {
    if (c == '_') {
      separators = true;
      continue;
    }
    // Starts at `base`, so a character that is neither digit nor letter fails the test below.
    unsigned digit = base;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<unsigned>(lower(c) - 'a') + 10;
    }
    if (digit >= base) return syntaxError();
    // Tested before multiplying, since unsigned arithmetic would wrap silently.
    if (magnitude > (kMax - digit) / base) return rangeError();
    magnitude = magnitude * base + digit;
  }
  if (separators && !separatorsWellPlaced(digits, prefix > 0)) return syntaxError();

  constexpr std::uint64_t kNegativeLimit = std::uint64_t{1} << 63;
  // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
  // out of range without.
  if (negative ? magnitude > kNegativeLimit : magnitude >= kNegativeLimit) return rangeError();
  // Unsigned negation keeps the most negative value representable.
  return static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
}

Status setDbPath(Settings& settings, std::string_view value) {
  settings.dbPath = value;
  return Status::success();
}

Status setPort(Settings& settings, std::string_view value) {
  Result<std::int64_t> port = parseInteger(value);
  if (!port) return std::move(port).error();
  settings.port = *port;
  return Status::success();
}

// One row per flag. Plain function pointers, to which lambdas without captures convert, allow the
// table to be constexpr.
struct FlagSpec {
  std::string_view name;
  std::string_view typeWord;
  std::string_view usage;
  Status (*set)(Settings&, std::string_view value);
  std::string (*defaultText)(const Settings&);
};

// In alphabetical order, the order of the usage text.
constexpr std::array<FlagSpec, 2> kFlags = {{
    {"db", "string", "SQLite database path", setDbPath,
     [](const Settings& s) { return quoted(s.dbPath); }},
    {"port", "int", "Server port", setPort,
     [](const Settings& s) { return std::to_string(s.port); }},
}};

const FlagSpec* findFlag(std::string_view name) {
  for (const FlagSpec& flag : kFlags) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

FlagResult failure(std::string message) {
  return {Outcome::kError, Settings{}, std::move(message)};
}

}  // namespace

FlagResult parseFlags(std::span<const std::string_view> args) {
  Settings settings;
  for (std::size_t i = 0; i < args.size();) {
    const std::string_view arg = args[i];
    // Parsing ends at the first argument that is not a flag, a lone "-" and "--" included; flags
    // after it are not read.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    // One or two dashes mean the same; a third stays in the name and is refused below.
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + std::string(arg));
    }
    ++i;

    // Keeps "-port=" apart from "-port": the first has an empty value, which the setter refuses,
    // while the second takes the next argument.
    std::optional<std::string_view> value;
    // Splits at the first "=", so "-db=a=b" gives the value "a=b".
    if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const FlagSpec* flag = findFlag(name);
    if (flag == nullptr) {
      // Tested only after the table, so a row named "h" or "help" would take precedence.
      if (name == "h" || name == "help") return {Outcome::kHelp, Settings{}, {}};
      return failure("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (i == args.size()) return failure("flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like: "-port -1" passes "-1" to the setter.
      value = args[i++];
    }
    // A repeated flag runs its setter again, so the last value stands.
    if (Status set = flag->set(settings, *value); !set) {
      return failure("invalid value " + quoted(*value) + " for flag -" + std::string(name) + ": " +
                     set.error().message());
    }
  }
  return {Outcome::kRun, std::move(settings), {}};
}

std::string usageText(std::string_view program) {
  // Defaults are read from a fresh Settings, so the usage text follows changes to them.
  const Settings defaults;
  std::string out = "Usage of ";
  out.append(program).append(":\n");
  for (const FlagSpec& flag : kFlags) {
    out.append("  -").append(flag.name).append(" ").append(flag.typeWord);
    out.append("\n    \t").append(flag.usage);
    out.append(" (default ").append(flag.defaultText(defaults)).append(")\n");
  }
  return out;
}

}  // namespace corvane::server

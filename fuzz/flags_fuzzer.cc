// The flag parser, on any command line (the input's NUL-separated pieces are the arguments).
// Properties: parsing never crashes; a fault is one of the four documented messages; parsed
// settings survive being written back as flags; and a port in the forms that strtoll also reads
// (decimal, a leading 0 for octal, 0x) gets strtoll's value, or "value out of range" where
// strtoll overflows.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "server/flags.h"

namespace {

using namespace corvane;
using Outcome = server::FlagResult::Outcome;

bool isDocumentedFault(std::string_view message) {
  for (std::string_view prefix : {"flag provided but not defined: -", "flag needs an argument: -",
                                  "invalid value \"", "bad flag syntax: "}) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

void checkPortAgainstStrtoll(const std::string& text) {
  static const std::regex kCommonForms("[+-]?(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)");
  if (!std::regex_match(text, kCommonForms)) return;
  const std::string_view args[] = {"-port", text};
  const server::FlagResult parsed = server::parseFlags(args);
  errno = 0;
  const long long expected = std::strtoll(text.c_str(), nullptr, 0);
  if (errno == ERANGE) {
    FUZZ_CHECK(parsed.outcome == Outcome::kError &&
               parsed.message.ends_with(": value out of range"));
  } else {
    FUZZ_CHECK(parsed.outcome == Outcome::kRun && parsed.settings.port == expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  for (std::size_t at = 0; at < input.size();) {
    const std::size_t end = std::min(input.find('\0', at), input.size());
    args.push_back(input.substr(at, end - at));
    at = end + 1;
  }

  const server::FlagResult parsed = server::parseFlags(args);
  switch (parsed.outcome) {
    case Outcome::kError:
      FUZZ_CHECK(isDocumentedFault(parsed.message));
      break;
    case Outcome::kHelp:
      break;
    case Outcome::kRun: {
      const std::string port = "-port=" + std::to_string(parsed.settings.port);
      const std::string db = "--db=" + parsed.settings.dbPath;
      const std::string_view written[] = {port, db};
      const server::FlagResult again = server::parseFlags(written);
      FUZZ_CHECK(again.outcome == Outcome::kRun && again.settings.port == parsed.settings.port &&
                 again.settings.dbPath == parsed.settings.dbPath);
      break;
    }
  }
  if (!args.empty()) checkPortAgainstStrtoll(std::string(args.front()));
  return 0;
}

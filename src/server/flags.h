// The server's command line: the two flags `-port` and `-db`, their parsing and the usage text.
// Parsing follows fixed rules: one or two leading dashes, the value after "=" or as the next
// argument, a stop at the first non-flag argument or after "--", the last of repeated flags
// winning, and help for "-h"/"-help".
//
// Thread safety: pure functions over their arguments; callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::server {

// What the command line sets; the member initialisers are the flags' defaults.
struct Settings {
  std::int64_t port = 8080;
  std::string dbPath = "./corvane.db";
};

struct FlagResult {
  enum class Outcome {
    kRun,    // `settings` holds the parsed values
    kHelp,   // "-h" or "-help" was given: print the usage text and exit with status 0
    kError,  // print `message`, a newline and the usage text, and exit with status 2
  };
  Outcome outcome;
  Settings settings;    // meaningful for kRun
  std::string message;  // for kError: the one error line, without its newline
};

// Parses `args`, the command line without the program name. Arguments after the first non-flag
// (or after "--") are ignored; the first fault ends parsing. The views need only live for the call.
FlagResult parseFlags(std::span<const std::string_view> args);

// The whole usage text for the invocation name `program`: "Usage of <program>:" and one entry
// per flag in alphabetical order, ending with a newline.
std::string usageText(std::string_view program);

}  // namespace corvane::server

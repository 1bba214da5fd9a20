// corvane-admin's command line: the store's location (-db, as corvane-server takes it) and one
// command, `token create`, `token list`, `token revoke`, `webhook add`, `webhook list`,
// `webhook remove`, `export` or `import`, with its flags. Flags take one or two
// dashes and their value after "=" or as the next argument; they may stand anywhere after the
// program name, and the last -db or --name wins.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace corvane::admin {

struct CreateToken {
  std::string name;
  std::vector<std::string> sites;
  bool readOnly = false;
};
struct ListTokens {};
struct RevokeToken {
  std::int64_t id = 0;
};
struct AddWebhook {
  std::string site;
  std::string url;
  std::int64_t debounceMs = 0;
};
struct ListWebhooks {};
struct RemoveWebhook {
  std::int64_t id = 0;
};
struct ExportStore {
  std::optional<std::string> site;  // none: the whole store
};
struct ImportStore {
  std::vector<std::string> replaceSites;
};
struct ShowHelp {};

using Command = std::variant<CreateToken, ListTokens, RevokeToken, AddWebhook, ListWebhooks,
                             RemoveWebhook, ExportStore, ImportStore, ShowHelp>;

struct Invocation {
  std::string location = "./corvane.db";
  Command command;
};

// Parses `args`, the command line without the program name: the invocation, or the one line that
// says what is wrong with it.
Result<Invocation, std::string> parseCommandLine(std::span<const std::string_view> args);

// The longest debounce window, in seconds: an hour.
inline constexpr std::int64_t kMaxDebounceSeconds = 3600;

// The usage text for the invocation name `program`, ending with a newline.
std::string usageText(std::string_view program);

}  // namespace corvane::admin

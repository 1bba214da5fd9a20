#include "admin/command_line.h"

#include <charconv>
#include <optional>

#include "base/quoted.h"

namespace corvane::admin {
namespace {

constexpr std::string_view kCommands = "want token create, token list or token revoke";

// Names and sites go into log lines, answers and the tab-separated list: no control bytes.
bool printable(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return !text.empty();
}

// What the flags said, before the command is known.
struct Flags {
  std::optional<std::string> name;
  std::vector<std::string> sites;
  bool readOnly = false;
  std::optional<std::string_view> onlyForCreate;  // the first flag given that only create takes
};

Result<Invocation, std::string> finish(Invocation invocation, const Flags& flags,
                                       std::span<const std::string_view> words) {
  if (words.empty()) return "missing command: " + std::string(kCommands);
  if (words[0] != "token") return "unknown command " + quoted(words[0]) + ": " + std::string(kCommands);
  if (words.size() < 2) return "missing token command: " + std::string(kCommands);
  const std::string_view command = words[1];
  const std::size_t arguments = command == "revoke" ? 1 : 0;
  if (command != "create" && command != "list" && command != "revoke") {
    return "unknown command " + quoted("token " + std::string(command)) + ": " +
           std::string(kCommands);
  }
  if (words.size() > 2 + arguments) return "unexpected argument " + quoted(words[2 + arguments]);
  if (command != "create" && flags.onlyForCreate) {
    return std::string(*flags.onlyForCreate) + " is only for token create";
  }

  if (command == "list") {
    invocation.command = ListTokens{};
    return invocation;
  }
  if (command == "revoke") {
    if (words.size() < 3) return std::string("token revoke needs the id of the token");
    const std::string_view text = words[2];
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc() || end != text.data() + text.size() || id <= 0) {
      return quoted(text) + " is not a token id: want a whole number above 0";
    }
    invocation.command = RevokeToken{id};
    return invocation;
  }
  if (!flags.name) return std::string("token create needs --name NAME");
  if (!printable(*flags.name)) {
    return "--name " + quoted(*flags.name) + ": a name may be neither empty nor hold control characters";
  }
  if (flags.sites.empty()) return std::string("token create needs at least one --site SITE");
  for (const std::string& site : flags.sites) {
    if (!printable(site)) {
      return "--site " + quoted(site) + ": a site may be neither empty nor hold control characters";
    }
  }
  invocation.command = CreateToken{*flags.name, flags.sites, flags.readOnly};
  return invocation;
}

}  // namespace

Result<Invocation, std::string> parseCommandLine(std::span<const std::string_view> args) {
  Invocation invocation;
  Flags flags;
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      words.push_back(arg);
      continue;
    }
    std::string_view flag = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    if (const std::size_t equals = flag.find('='); equals != std::string_view::npos) {
      value = flag.substr(equals + 1);
      flag = flag.substr(0, equals);
    }
    const std::string shown = std::string(arg.substr(0, arg[1] == '-' ? 2 : 1)) + std::string(flag);
    if (flag == "h" || flag == "help") {
      invocation.command = ShowHelp{};
      return invocation;
    }
    if (flag == "read-only") {
      if (value) return shown + " takes no value";
      flags.readOnly = true;
      if (!flags.onlyForCreate) flags.onlyForCreate = "--read-only";
      continue;
    }
    if (flag != "db" && flag != "name" && flag != "site") return "unknown flag " + quoted(shown);
    if (!value) {
      if (i + 1 == args.size()) return "flag needs an argument: " + shown;
      value = args[++i];
    }
    if (flag == "db") {
      invocation.location = std::string(*value);
    } else if (flag == "name") {
      flags.name = std::string(*value);
      if (!flags.onlyForCreate) flags.onlyForCreate = "--name";
    } else {
      flags.sites.emplace_back(*value);
      if (!flags.onlyForCreate) flags.onlyForCreate = "--site";
    }
  }
  return finish(std::move(invocation), flags, words);
}

std::string usageText(std::string_view program) {
  const std::string p(program);
  return "Usage: " + p + " [-db LOCATION] token create --name NAME --site SITE [--site SITE ...] [--read-only]\n"
         "       " + p + " [-db LOCATION] token list\n"
         "       " + p + " [-db LOCATION] token revoke ID\n"
         "\n"
         "  -db LOCATION  the store, as corvane-server's -db names it (default \"./corvane.db\")\n"
         "\n"
         "token create makes a token and prints its secret, once, alone on standard output. Its\n"
         "writes are recorded as NAME; \"--site '*'\" is every site; --read-only tokens may only\n"
         "read (where reads need a token). token list shows the tokens in force; token revoke ends\n"
         "one. Servers of the store take every change within a second.\n";
}

}  // namespace corvane::admin

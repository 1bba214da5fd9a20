/*
 * Turns the arguments into an Invocation, or into the message for the first problem found.
 * parseCommandLine() makes one pass that sorts them into flags and plain words; finish() then
 * names the command from the words, checks the word count and that each flag belongs to it, and
 * fills in the command, leaving tokens and webhooks to finishToken() and finishWebhook(). Flags
 * are held against the command only after the pass, so they may stand before, between or after its
 * words. The store itself is not touched here.
 */
#include "admin/command_line.h"

#include <charconv>
#include <optional>

#include "base/quoted.h"

namespace corvane::admin {
namespace {

constexpr std::string_view kCommands = "want token create, token list or token revoke";
constexpr std::string_view kWebhookCommands = "want webhook add, webhook list or webhook remove";

// Names and sites go into log lines, answers and the tab-separated list: no control bytes.
bool printable(std::string_view text) {
  for (char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative, count as below 0x20 and be
    // refused without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return !text.empty();
}

// A flag that only some commands take, and the message for the others.
struct FlagUse {
  std::string_view flag;
  std::string_view commands;  // as the message names them
  // Gets the full command, such as "token create". It decides, while the text above only explains,
  // so the two must be changed together.
  bool (*takes)(std::string_view command);
};

// A flag missing from this table is accepted by every command, as --db is.
constexpr FlagUse kFlagUses[] = {
    {"--name", "token create", [](std::string_view c) { return c == "token create"; }},
    {"--read-only", "token create", [](std::string_view c) { return c == "token create"; }},
    {"--site", "token create, webhook add and export",
     [](std::string_view c) { return c == "token create" || c == "webhook add" || c == "export"; }},
    {"--url", "webhook add", [](std::string_view c) { return c == "webhook add"; }},
    {"--debounce", "webhook add", [](std::string_view c) { return c == "webhook add"; }},
    {"--replace-site", "import", [](std::string_view c) { return c == "import"; }},
};

// What the flags said, before the command is known.
struct Flags {
  // Empty optionals tell a flag that was not given from one given with empty text, which gets a
  // different message.
  std::optional<std::string> name;
  std::optional<std::string> url;
  std::optional<std::string> debounce;
  std::vector<std::string> sites;
  std::vector<std::string> replaceSites;
  bool readOnly = false;
  std::vector<std::string_view> given;  // the flags of kFlagUses given, in their first order
};

// Callers pass string literals, so the kept views stay valid. The first order matters because
// finish() reports the first flag that does not fit.
void note(Flags& flags, std::string_view flag) {
  for (std::string_view given : flags.given) {
    if (given == flag) return;
  }
  flags.given.push_back(flag);
}

// Gives the message for the first bad site, or nothing. An empty list passes, so commands that
// need a site check the count themselves.
std::optional<std::string> checkSites(std::string_view flag, const std::vector<std::string>& sites) {
  for (const std::string& site : sites) {
    if (!printable(site)) {
      return std::string(flag) + " " + quoted(site) +
             ": a site may be neither empty nor hold control characters";
    }
  }
  return std::nullopt;
}

// A whole number above 0, for the id words of revoke and remove.
std::optional<std::int64_t> idOf(std::string_view text) {
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  // from_chars stops at the first character it cannot use, so "12x" parses as 12 and is caught by
  // the end pointer. "-3" parses and fails the sign check, and a number too large for 64 bits sets
  // the error.
  if (error != std::errc() || end != text.data() + text.size() || id <= 0) return std::nullopt;
  return id;
}

// Only http and https: the deliveries' client fetches nothing else.
bool webhookURL(std::string_view url) {
  const bool http = url.starts_with("http://"), https = url.starts_with("https://");
  if (!http && !https) return false;
  const std::string_view rest = url.substr(http ? 7 : 8);
  return !rest.empty() && rest.front() != '/' && printable(url) &&
         url.find(' ') == std::string_view::npos;
}

Result<Invocation, std::string> finishWebhook(Invocation invocation, const Flags& flags,
                                              std::span<const std::string_view> words) {
  // finish() has made sure of at least two words and of a known second one, so what is neither
  // list nor remove below is add.
  const std::string_view command = words[1];
  if (command == "list") {
    invocation.command = ListWebhooks{};
    return invocation;
  }
  if (command == "remove") {
    // finish() refuses only surplus words; a missing id is left to this check.
    if (words.size() < 3) return std::string("webhook remove needs the id of the webhook");
    const std::optional<std::int64_t> id = idOf(words[2]);
    if (!id) return quoted(words[2]) + " is not a webhook id: want a whole number above 0";
    invocation.command = RemoveWebhook{*id};
    return invocation;
  }
  if (flags.sites.size() != 1) return std::string("webhook add needs one --site SITE");
  if (auto refused = checkSites("--site", flags.sites)) return *refused;
  // A token's "*" is every site; a webhook names one, so that no change of a site it was not
  // meant for is posted.
  if (flags.sites.front() == "*") return std::string("--site \"*\": a webhook is for one site");
  if (!flags.url) return std::string("webhook add needs --url URL");
  if (!webhookURL(*flags.url)) {
    return "--url " + quoted(*flags.url) + ": want an http:// or https:// URL with a host";
  }
  // Stays 0 when --debounce is absent, the same as giving 0.
  std::int64_t debounceSeconds = 0;
  if (flags.debounce) {
    const std::string_view text = *flags.debounce;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), debounceSeconds);
    // The sign needs its own test, since from_chars reads "-1" into a signed number without error.
    // "10s" fails on the end pointer.
    if (error != std::errc() || end != text.data() + text.size() || debounceSeconds < 0 ||
        debounceSeconds > kMaxDebounceSeconds) {
      return "--debounce " + quoted(text) + ": want a whole number of seconds from 0 to " +
             std::to_string(kMaxDebounceSeconds);
    }
  }
  // The flag is in seconds and the command takes thousandths: 30 becomes 30000. The upper bound
  // was checked before this multiplication.
  invocation.command = AddWebhook{flags.sites.front(), *flags.url, debounceSeconds * 1000};
  return invocation;
}

Result<Invocation, std::string> finishToken(Invocation invocation, const Flags& flags,
                                            std::span<const std::string_view> words) {
  const std::string_view command = words[1];
  if (command == "list") {
    invocation.command = ListTokens{};
    return invocation;
  }
  if (command == "revoke") {
    if (words.size() < 3) return std::string("token revoke needs the id of the token");
    const std::optional<std::int64_t> id = idOf(words[2]);
    if (!id) return quoted(words[2]) + " is not a token id: want a whole number above 0";
    invocation.command = RevokeToken{*id};
    return invocation;
  }
  if (!flags.name) return std::string("token create needs --name NAME");
  if (!printable(*flags.name)) {
    return "--name " + quoted(*flags.name) + ": a name may be neither empty nor hold control characters";
  }
  // Unlike a webhook, a token may list several sites, and "*" passes as one of them.
  if (flags.sites.empty()) return std::string("token create needs at least one --site SITE");
  if (auto refused = checkSites("--site", flags.sites)) return *refused;
  invocation.command = CreateToken{*flags.name, flags.sites, flags.readOnly};
  return invocation;
}

Result<Invocation, std::string> finish(Invocation invocation, const Flags& flags,
                                       std::span<const std::string_view> words) {
  if (words.empty()) return "missing command: " + std::string(kCommands);
  std::string command(words[0]);
  // How many words may follow the first: 0 for export and import, 1 for "token list", 2 for "token
  // revoke ID".
  std::size_t arguments = 0;
  if (command == "token") {
    if (words.size() < 2) return "missing token command: " + std::string(kCommands);
    // Joined with one space, the form that the predicates in kFlagUses compare against.
    command += " " + std::string(words[1]);
    if (words[1] != "create" && words[1] != "list" && words[1] != "revoke") {
      return "unknown command " + quoted(command) + ": " + std::string(kCommands);
    }
    arguments = words[1] == "revoke" ? 2 : 1;
  } else if (command == "webhook") {
    if (words.size() < 2) return "missing webhook command: " + std::string(kWebhookCommands);
    command += " " + std::string(words[1]);
    if (words[1] != "add" && words[1] != "list" && words[1] != "remove") {
      return "unknown command " + quoted(command) + ": " + std::string(kWebhookCommands);
    }
    arguments = words[1] == "remove" ? 2 : 1;
  } else if (command != "export" && command != "import") {
    return "unknown command " + quoted(words[0]) + ": " + std::string(kCommands);
  }
  // For "token list x" there are 3 words against 1 + 1 allowed, and words[2], the "x", is named.
  // The index is in range because the size is larger than it.
  if (words.size() > 1 + arguments) return "unexpected argument " + quoted(words[1 + arguments]);
  // Runs before the commands' own checks, so "token create --url U" is told that --url is only for
  // webhook add, not that --name is missing.
  for (std::string_view given : flags.given) {
    for (const FlagUse& use : kFlagUses) {
      if (use.flag == given && !use.takes(command)) {
        return std::string(given) + " is only for " + std::string(use.commands);
      }
    }
  }

  if (command == "export") {
    if (flags.sites.size() > 1) return std::string("export takes at most one --site SITE");
    if (auto refused = checkSites("--site", flags.sites)) return *refused;
    ExportStore exported;
    // Without --site the member keeps its default and the export covers the whole store.
    if (!flags.sites.empty()) exported.site = flags.sites.front();
    invocation.command = std::move(exported);
    return invocation;
  }
  if (command == "import") {
    if (auto refused = checkSites("--replace-site", flags.replaceSites)) return *refused;
    invocation.command = ImportStore{flags.replaceSites};
    return invocation;
  }
  // Other first words were refused or handled above, so only token and webhook get here.
  if (words[0] == "webhook") return finishWebhook(std::move(invocation), flags, words);
  return finishToken(std::move(invocation), flags, words);
}

}  // namespace

// Reading starts at args[0], so the caller must leave out the program's name, which would
// otherwise count as the first word.
Result<Invocation, std::string> parseCommandLine(std::span<const std::string_view> args) {
  Invocation invocation;
  Flags flags;
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      // Everything after "--" is a plain word, even when it begins with a dash.
      words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // An empty argument and a lone "-" count as words; the size test also makes reading arg[1]
    // below valid.
    if (arg.size() < 2 || arg[0] != '-') {
      words.push_back(arg);
      continue;
    }
    // One dash or two mean the same: "-db" and "--db" both give "db".
    std::string_view flag = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    if (const std::size_t equals = flag.find('='); equals != std::string_view::npos) {
      value = flag.substr(equals + 1);
      flag = flag.substr(0, equals);
    }
    // The flag with its dashes as typed but without its value, for the messages.
    const std::string shown = std::string(arg.substr(0, arg[1] == '-' ? 2 : 1)) + std::string(flag);
    // Returns at once: later arguments go unread and no command is needed, but a mistake in an
    // earlier argument has already been reported instead.
    if (flag == "h" || flag == "help") {
      invocation.command = ShowHelp{};
      return invocation;
    }
    if (flag == "read-only") {
      // Refuses "--read-only=false", which would otherwise turn the option on.
      if (value) return shown + " takes no value";
      flags.readOnly = true;
      note(flags, "--read-only");
      continue;
    }
    if (flag != "db" && flag != "name" && flag != "site" && flag != "replace-site" &&
        flag != "url" && flag != "debounce") {
      return "unknown flag " + quoted(shown);
    }
    if (!value) {
      if (i + 1 == args.size()) return "flag needs an argument: " + shown;
      // Takes the next argument whatever it looks like, so "--name --site" makes "--site" the
      // name. Advancing i keeps the loop from reading it again.
      value = args[++i];
    }
    if (flag == "db") {
      invocation.location = std::string(*value);
    } else if (flag == "name") {
      // A repeated --name, --url, --debounce or --db replaces the earlier value, while --site and
      // --replace-site gather theirs.
      flags.name = std::string(*value);
      note(flags, "--name");
    } else if (flag == "url") {
      flags.url = std::string(*value);
      note(flags, "--url");
    } else if (flag == "debounce") {
      flags.debounce = std::string(*value);
      note(flags, "--debounce");
    } else if (flag == "site") {
      flags.sites.emplace_back(*value);
      note(flags, "--site");
    } else {
      // Only replace-site is left for this branch, so a new flag that takes a value needs a branch
      // of its own as well as a place in the test above.
      flags.replaceSites.emplace_back(*value);
      note(flags, "--replace-site");
    }
  }
  return finish(std::move(invocation), flags, words);
}

std::string usageText(std::string_view program) {
  // A std::string is needed for + to join it with the literals; neighbouring literals are merged
  // by the compiler first.
  const std::string p(program);
  return "Usage: " + p + " [-db LOCATION] token create --name NAME --site SITE [--site SITE ...] [--read-only]\n"
         "       " + p + " [-db LOCATION] token list\n"
         "       " + p + " [-db LOCATION] token revoke ID\n"
         "       " + p + " [-db LOCATION] webhook add --site SITE --url URL [--debounce SECONDS]\n"
         "       " + p + " [-db LOCATION] webhook list\n"
         "       " + p + " [-db LOCATION] webhook remove ID\n"
         "       " + p + " [-db LOCATION] export [--site SITE] > FILE\n"
         "       " + p + " [-db LOCATION] import [--replace-site SITE ...] < FILE\n"
         "\n"
         "  -db LOCATION  the store, as corvane-server's -db names it (default \"./corvane.db\")\n"
         "\n"
         "token create makes a token and prints its secret, once, alone on standard output. Its\n"
         "writes are recorded as NAME; \"--site '*'\" is every site; --read-only tokens may only\n"
         "read (where reads need a token). token list shows the tokens in force; token revoke ends\n"
         "one. Servers of the store take every change within a second.\n"
         "\n"
         "webhook add makes every server of the store POST each committed change of SITE to URL,\n"
         "signed with a secret that it prints, once, alone on standard output (the store keeps it\n"
         "as it is, since it signs). With --debounce, the changes of that many seconds go in one\n"
         "POST. webhook list shows each webhook with its deliveries pending and given up on;\n"
         "webhook remove ends one and drops its pending deliveries.\n"
         "\n"
         "export writes every item and version of the store (of SITE alone with --site), with\n"
         "their ids, times and editors, to standard output as JSON Lines, read as one moment of\n"
         "the store also while a server writes to it. import reads such an export from standard\n"
         "input into the store, in one transaction: it writes nothing if the store holds any of\n"
         "its items or version ids, unless --replace-site names the item's site, whose items and\n"
         "versions it then replaces. Access tokens are neither exported nor imported.\n";
}

}  // namespace corvane::admin

#include "db/postgresql/location.h"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace corvane::db::postgresql {
namespace {

// libpq's messages for a location it cannot parse, each split where it quotes a piece of the
// location; that piece may be the password, so it is left out.
struct MessageShape {
  std::string_view before, after;
};
constexpr std::array<MessageShape, 7> kQuotingMessages = {{
    {"missing \"=\" after \"", "\" in connection info string"},
    {"invalid connection option \"", "\""},
    {"extra key/value separator \"=\" in URI query parameter: \"", "\""},
    {"missing key/value separator \"=\" in URI query parameter: \"", "\""},
    {"invalid URI query parameter: \"", "\""},
    {"invalid percent-encoded token: \"", "\""},
    {"forbidden value %00 in percent-encoded value: \"", "\""},
}};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

// libpq's reason with every piece of the location left out: the location itself stands quoted in
// front of it, and the server masks the password there. Written here because libpq offers no
// parse error that leaves the location's pieces (which may be the password) out.
std::string reasonWithoutLocation(std::string_view message, std::string_view location) {
  message = trimmed(message);
  for (const MessageShape& shape : kQuotingMessages) {
    if (message.size() >= shape.before.size() + shape.after.size() &&
        message.starts_with(shape.before) && message.ends_with(shape.after)) {
      return std::string(shape.before) + "..." + std::string(shape.after);
    }
  }
  // The messages about a malformed URL end with the whole URL, the rest being libpq's own words.
  const std::string quotedLocation = ": \"" + std::string(location) + "\"";
  if (message.ends_with(quotedLocation)) {
    message.remove_suffix(quotedLocation.size());
    return std::string(message);
  }
  if (message.find('"') == std::string_view::npos) return std::string(message);
  return "invalid connection settings";
}

Error unparsable(std::string_view location, std::string_view reason) {
  return Error("cannot parse \"" + std::string(location) + "\": " + std::string(reason));
}

// text in lower case, and without its punctuation and blanks unless keepSeparators.
std::string normalized(std::string_view text, bool keepSeparators) {
  std::string out;
  for (const unsigned char c : text) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || keepSeparators) {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The server's spellings of UTF8 (it ignores case and punctuation in encoding names).
bool isUtf8(std::string_view encoding) {
  const std::string name = normalized(encoding, false);
  return name == "utf8" || name == "unicode";
}

// "ISO, MDY" in any case, order and spacing, with the server's synonyms of MDY.
bool isIsoMdy(std::string_view style) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : normalized(style, true) + ",") {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::exchange(word, std::string()));
    } else {
      word.push_back(c);
    }
  }
  std::sort(words.begin(), words.end());
  return words == std::vector<std::string>{"iso", "mdy"} ||
         words == std::vector<std::string>{"iso", "us"} ||
         words == std::vector<std::string>{"iso", "noneuropean"};
}

Status checkSetting(std::string_view name, std::string_view value) {
  const std::string key = normalized(name, true);
  if ((key == "client_encoding" || key == "client-encoding") && !isUtf8(value)) {
    return Error("client_encoding must be " + std::string(kClientEncoding) + ", not \"" +
                 std::string(value) + "\"");
  }
  if (key == "datestyle" && !isIsoMdy(value)) {
    return Error("DateStyle must be \"" + std::string(kDateStyle) + "\", not \"" +
                 std::string(value) + "\"");
  }
  return Status::success();
}

// The words of a server options text, split as the server splits them: at blanks, with a
// backslash taking the next character literally. The server's splitter is not part of libpq, so
// it is mirrored here.
std::vector<std::string> optionWords(std::string_view options) {
  std::vector<std::string> words;
  std::optional<std::string> word;
  for (std::size_t i = 0; i < options.size(); ++i) {
    const char c = options[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (word) words.push_back(std::move(*word));
      word.reset();
      continue;
    }
    if (!word) word.emplace();
    if (c == '\\' && i + 1 < options.size()) {
      word->push_back(options[++i]);
    } else {
      word->push_back(c);
    }
  }
  if (word) words.push_back(std::move(*word));
  return words;
}

// Checks every "-c name=value", "-cname=value" and "--name=value" of the server options.
Status checkOptions(std::string_view options) {
  const std::vector<std::string> words = optionWords(options);
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view setting;
    if (words[i] == "-c" && i + 1 < words.size()) {
      setting = words[++i];
    } else if (words[i].starts_with("--") || words[i].starts_with("-c")) {
      setting = std::string_view(words[i]).substr(2);
    } else {
      continue;
    }
    const std::size_t eq = setting.find('=');
    if (eq == std::string_view::npos) continue;
    if (Status ok = checkSetting(setting.substr(0, eq), setting.substr(eq + 1)); !ok) return ok;
  }
  return Status::success();
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool isFile(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

struct OptionsFree {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

}  // namespace

Result<ConnectSettings> parseLocation(std::string_view location) {
  if (location.find('\0') != std::string_view::npos) {
    return unparsable(location, "the location holds a NUL byte");
  }
  const std::string text(location);
  char* message = nullptr;
  std::unique_ptr<PQconninfoOption, OptionsFree> parsed(PQconninfoParse(text.c_str(), &message));
  if (!parsed) {
    std::string reason =
        message != nullptr ? reasonWithoutLocation(message, location) : "out of memory";
    PQfreemem(message);
    return unparsable(location, reason);
  }
  auto setting = [&](std::string_view keyword) -> std::optional<std::string> {
    for (const PQconninfoOption* option = parsed.get(); option->keyword != nullptr; ++option) {
      if (keyword == option->keyword && option->val != nullptr) return std::string(option->val);
    }
    return std::nullopt;
  };

  if (std::optional<std::string> encoding = setting("client_encoding")) {
    if (Status ok = checkSetting("client_encoding", *encoding); !ok) return ok.error();
  }
  ConnectSettings settings;
  settings.location = text;
  std::string options = setting("options").value_or(environment("PGOPTIONS"));
  if (Status ok = checkOptions(options); !ok) return ok.error();
  if (std::string style = environment("PGDATESTYLE"); !style.empty()) {
    if (Status ok = checkSetting("datestyle", style); !ok) return ok.error();
  }
  if (!options.empty()) options.push_back(' ');
  options.append("-c DateStyle=");
  for (const char c : kDateStyle) {
    if (c == ' ') options.push_back('\\');  // the server splits the options at blanks
    options.push_back(c);
  }
  settings.options = std::move(options);

  settings.sslMode = setting("sslmode").value_or(environment("PGSSLMODE"));
  if (settings.sslMode.empty()) {
    const std::string rootCert = setting("sslrootcert").value_or(environment("PGSSLROOTCERT"));
    settings.sslMode = isFile(rootCert) ? "verify-ca" : "require";
  }
  return settings;
}

Status checkSslMode(std::string_view sslMode) {
  for (const std::string_view known : {"disable", "require", "verify-ca", "verify-full"}) {
    if (sslMode == known) return Status::success();
  }
  return Error("invalid sslmode \"" + std::string(sslMode) +
               "\": want \"disable\", \"require\", \"verify-ca\" or \"verify-full\"");
}

}  // namespace corvane::db::postgresql

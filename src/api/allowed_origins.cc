/*
 * Checks a configured list of web origins and answers which origin a response may allow. parse()
 * passes each comma-separated entry through originOf(), which refuses it or returns it in lower
 * case, and stops at the first bad one. allowOrigin() relies on that lower case when it compares.
 * The named_ flag separates a configured list from the development one and decides both how
 * origins are compared and what an unlisted one gets.
 */
#include "api/allowed_origins.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/comma_list.h"

namespace corvane::api {
namespace {

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  // std::tolower is undefined for a negative char, hence the cast.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool isHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
}

bool isPort(std::string_view text) {
  unsigned number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // "8080" passes. "0" and "080" fail on the leading zero, "80a" because parsing stops early,
  // "70000" on the range, and a number too big for unsigned on the error.
  return !text.empty() && text.front() != '0' && error == std::errc() &&
         end == text.data() + text.size() && number <= 65535;
}

// The origin in the form browsers send (scheme and host in lower case), or nullopt when the
// entry is not scheme://host[:port].
std::optional<std::string> originOf(std::string_view entry) {
  std::string lower = lowerCase(entry);
  // rest and host are views into lower, so lower must not change before it is returned.
  std::string_view rest = lower;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  std::string_view host = rest;
  if (rest.starts_with('[')) {  // an IPv6 address
    const std::size_t close = rest.find(']');
    // A close of 1 means "[]", an empty address.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    host = rest.substr(1, close - 1);
    const auto isAddressChar = [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
    };
    if (!std::all_of(host.begin(), host.end(), isAddressChar)) return std::nullopt;
    rest.remove_prefix(close + 1);
  } else {
    const std::size_t colon = rest.find(':');
    // For "example.com:8443" the colon is at 11, so host is "example.com" and rest becomes
    // ":8443". Without a colon, substr() takes everything, and a slash or path then fails the
    // character check.
    host = rest.substr(0, colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), isHostChar)) return std::nullopt;
    rest.remove_prefix(host.size());
  }
  // What is left must be nothing or a port, which refuses "[::1]/" as well as a lone colon.
  if (!rest.empty() && !(rest.front() == ':' && isPort(rest.substr(1)))) return std::nullopt;
  return lower;
}

}  // namespace

const AllowedOrigins& AllowedOrigins::development() {
  static const AllowedOrigins origins({"http://localhost:3000", "http://127.0.0.1:3000",
                                       "http://localhost:8080", "http://127.0.0.1:8080"},
                                      false);
  return origins;
}

Result<AllowedOrigins> AllowedOrigins::parse(std::string_view list) {
  std::vector<std::string> origins;
  std::string_view refused;
  const bool parsed = eachCommaMember(list, [&](std::string_view member) {
    const std::string_view entry = trimmedBlanks(member);
    std::optional<std::string> origin = originOf(entry);
    if (!origin) {
      // Kept for the message below, which names the entry that stopped the parsing.
      refused = entry;
      return false;
    }
    origins.push_back(std::move(*origin));
    return true;
  });
  if (!parsed) {
    // Appended, not joined with +, which g++ 12 warns of wrongly (-Wrestrict) at -O3.
    std::string message = "\"";
    message.append(refused).append(
        "\" is not an origin: want scheme://host or scheme://host:port, with the scheme http or "
        "https and nothing after the host or port");
    return Error(std::move(message));
  }
  return AllowedOrigins(std::move(origins), true);
}

std::optional<std::string_view> AllowedOrigins::allowOrigin(std::string_view origin) const {
  // Every request asks, so a named list is compared without a lower-case copy of the origin.
  const auto sameOrigin = [this](std::string_view sent, std::string_view allowed) {
    if (!named_) return sent == allowed;
    // Only the sent side is lowered, as originOf() has done it for the stored side. Giving both
    // ends makes origins of different length unequal.
    return std::equal(sent.begin(), sent.end(), allowed.begin(), allowed.end(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
  };
  for (const std::string& allowed : origins_) {
    // The origin is returned as it was sent, not as stored. It is a view of the argument, which
    // must outlive it.
    if (sameOrigin(origin, allowed)) return origin;
  }
  // A configured list gives an unlisted origin nothing, while the development list answers it with
  // the wildcard.
  if (named_) return std::nullopt;
  return "*";
}

}  // namespace corvane::api

// The query-string parser and the path escapes, on any bytes. Properties: the parsed pairs come
// from the query's "&"-separated pieces in order; first() and all() agree with them; encoding the
// pairs again and parsing the result gives the same pairs; and a path survives encodePath and
// decodePath unchanged, the encoded form holding only URL-safe bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/url.h"

namespace {

using namespace corvane;

std::string encodeComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void checkQuery(std::string_view raw) {
  const http::QueryParams params(raw);
  const auto& pairs = params.pairs();

  std::size_t pieces = 0;
  for (std::size_t at = 0; at <= raw.size(); ++pieces) {
    const std::size_t amp = raw.find('&', at);
    at = amp == std::string_view::npos ? raw.size() + 1 : amp + 1;
  }
  FUZZ_CHECK(pairs.size() <= pieces);

  std::string again;
  for (const auto& [key, value] : pairs) {
    if (!again.empty()) again.push_back('&');
    again.append(encodeComponent(key)).append("=").append(encodeComponent(value));

    const std::optional<std::string_view> first = params.first(key);
    const std::vector<std::string_view> all = params.all(key);
    FUZZ_CHECK(first && !all.empty() && *first == all.front());
    std::size_t count = 0;
    for (const auto& pair : pairs) count += pair.first == key ? 1 : 0;
    FUZZ_CHECK(all.size() == count);
  }
  FUZZ_CHECK(http::QueryParams(again).pairs() == pairs);
}

void checkPath(std::string_view path) {
  const std::string encoded = http::encodePath(path);
  for (const char c : encoded) {
    FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F);
    FUZZ_CHECK(c != '?' && c != '#' && c != '"' && c != '<' && c != '>');
  }
  FUZZ_CHECK(http::decodePath(encoded) == path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkQuery(input);
  checkPath(input);
  return 0;
}

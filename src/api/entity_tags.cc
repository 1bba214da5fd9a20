/*
 * Turns an item's stored state or a rendered body into a quoted hex tag. Item fields are
 * serialized into one string, which then takes the same path as a body: SHA-256, then its first 16
 * bytes as hex. The gzip tag is derived from a finished tag without hashing again.
 */
#include "api/entity_tags.h"

#include <algorithm>
#include <array>
#include <string>

#include "access/secret.h"

namespace corvane::api {
namespace {

constexpr std::size_t kDigestBytesKept = 16;

db::EntityTag tagOfDigest(const std::array<unsigned char, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<char, 2 * kDigestBytesKept + 2> text;
  text.front() = '"';
  for (std::size_t i = 0; i < kDigestBytesKept; ++i) {
    text[1 + 2 * i] = kHex[digest[i] >> 4];
    text[2 + 2 * i] = kHex[digest[i] & 0xf];
  }
  text.back() = '"';
  return db::EntityTag(std::string_view(text.data(), text.size()));
}

// Each text after its length, so that no two states serialize alike.
void appendField(std::string& out, std::string_view text) {
  // Fields "ab" and "c" give 2:ab1:c, while "a" and "bc" give 1:a2:bc.
  out.append(std::to_string(text.size())).push_back(':');
  out.append(text);
}

}  // namespace

db::EntityTag itemTag(const ItemState& item) {
  std::string canonical;
  canonical.reserve(64 + item.SiteID.size() + item.ID.size() + item.Value.size() +
                    item.Type.size() + item.LastEditedBy.size());
  // The field order is part of the hash input, so changing it changes the items' tags.
  appendField(canonical, item.SiteID);
  appendField(canonical, item.ID);
  appendField(canonical, item.Value);
  appendField(canonical, item.Type);
  appendField(canonical, item.LastEditedBy);
  appendField(canonical, std::to_string(item.CreatedAt));
  appendField(canonical, std::to_string(item.UpdatedAt));
  return bodyTag(canonical);
}

db::EntityTag bodyTag(std::string_view body) {
  return tagOfDigest(access::sha256Of(body));
}

db::EntityTag gzipTagOf(const db::EntityTag& tag) {
  const std::string_view quoted = tag.view();
  constexpr std::string_view kSuffix = "-gzip\"";
  // The suffix replaces the closing quote, so a 34-character tag grows to 39; an empty tag, or one
  // whose longer form would overflow the buffer, comes back unchanged.
  if (quoted.size() < 2 || quoted.size() - 1 + kSuffix.size() > db::EntityTag::kMaxBytes) return tag;
  std::array<char, db::EntityTag::kMaxBytes> text;
  char* end = std::copy(quoted.begin(), quoted.end() - 1, text.begin());
  end = std::copy(kSuffix.begin(), kSuffix.end(), end);
  return db::EntityTag(std::string_view(text.data(), static_cast<std::size_t>(end - text.data())));
}

}  // namespace corvane::api

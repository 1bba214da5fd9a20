/*
 * Makes the hex HMAC-SHA256 and, from it, the header value of a delivery; the time's text is made
 * once and used both in the signed bytes and in the header, so the two cannot differ.
 */
#include "webhooks/signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace corvane::webhooks {

std::string hmacSHA256Hex(std::string_view key, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
           &length) == nullptr) {
    return {};
  }
  std::string hex;
  // Two digits per byte, high half first: 0xA7 becomes "a7", and the 32-byte digest 64 characters.
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

std::string signatureOf(std::string_view secret, std::int64_t unixSeconds, std::string_view body) {
  const std::string time = std::to_string(unixSeconds);
  std::string signed_;
  signed_.reserve(time.size() + 1 + body.size());
  // Time 1700000000 and body {} sign as "1700000000.{}".
  signed_.append(time).push_back('.');
  signed_.append(body);
  return "t=" + time + ",v1=" + hmacSHA256Hex(secret, signed_);
}

}  // namespace corvane::webhooks

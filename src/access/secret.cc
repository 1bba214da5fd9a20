#include "access/secret.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

namespace corvane::access {
namespace {

constexpr std::size_t kSecretBytes = 32;

// Fetched once and kept for the process: given EVP_sha256(), OpenSSL 3 looks the algorithm up in
// its providers on every call, which made a hash of a secret cost 436 ns instead of 109.
const EVP_MD* sha256() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

Result<std::string> makeSecret(std::string_view prefix) {
  std::array<unsigned char, kSecretBytes> random{};
  if (RAND_priv_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return Error("failed to read the random source");
  }
  // EVP_EncodeBlock writes standard base64 with padding and a NUL; base64url swaps two letters of
  // the alphabet and drops the padding.
  std::array<unsigned char, 4 * ((kSecretBytes + 2) / 3) + 1> encoded{};
  const int length = EVP_EncodeBlock(encoded.data(), random.data(), static_cast<int>(random.size()));
  std::string secret(prefix);
  for (int i = 0; i < length && encoded[i] != '='; ++i) {
    const char c = static_cast<char>(encoded[i]);
    secret.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  return secret;
}

std::array<unsigned char, 32> sha256Of(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  std::array<unsigned char, 32> kept{};
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, sha256(), nullptr) == 1 &&
      length == kept.size()) {
    std::copy_n(digest.begin(), kept.size(), kept.begin());
  }
  return kept;
}

std::string secretSHA256(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // It fails only without memory; the empty text it then gives matches no token.
  EVP_Digest(text.data(), text.size(), digest.data(), &length, sha256(), nullptr);
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

}  // namespace corvane::access

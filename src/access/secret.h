// The secrets of access tokens: 32 bytes from the kernel's random source, written as "cvt_" and
// their base64url text (a fixed prefix, so that secret scanners recognise a leaked one), and known
// to a store only by their SHA-256. Randomness and hashing are OpenSSL's libcrypto.
//
// Thread safety: functions; callable from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::access {

inline constexpr std::string_view kSecretPrefix = "cvt_";
// A webhook's signing secret is made the same way, under a prefix of its own.
inline constexpr std::string_view kWebhookSecretPrefix = "cvw_";

// A new secret, after `prefix`; an error only when the random source fails.
Result<std::string> makeSecret(std::string_view prefix = kSecretPrefix);

// The SHA-256 of text (all zeros only when memory runs out).
std::array<unsigned char, 32> sha256Of(std::string_view text);

// The SHA-256 of text, as 64 lower-case hex digits: what a store keeps of a secret.
std::string secretSHA256(std::string_view text);

}  // namespace corvane::access

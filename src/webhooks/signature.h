// The signature of a webhook delivery: the Corvane-Signature header's value
// "t=UNIX_TIME,v1=HEX", HEX the lower-case hex HMAC-SHA256, under the webhook's secret, of the
// time's decimal text, a dot and the body. A receiver recomputes it to know that the body came
// from a server of the store and is not an old one replayed (the time is signed with it). HMAC is
// OpenSSL's libcrypto.
//
// Thread safety: functions; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::webhooks {

inline constexpr std::string_view kSignatureHeader = "Corvane-Signature";

// The lower-case hex HMAC-SHA256 of `message` under `key`; empty only when memory runs out.
std::string hmacSHA256Hex(std::string_view key, std::string_view message);

// The header's value for `body` sent at `unixSeconds`.
std::string signatureOf(std::string_view secret, std::int64_t unixSeconds, std::string_view body);

}  // namespace corvane::webhooks

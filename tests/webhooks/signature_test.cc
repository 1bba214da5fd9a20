// The delivery signature against HMAC-SHA256's published test vectors (RFC 4231), and the header
// value built from it.
#include "webhooks/signature.h"

#include <string>

#include <gtest/gtest.h>

namespace corvane::webhooks {
namespace {

TEST(Signature, HmacMatchesThePublishedVectors) {
  struct Case {
    std::string key, message, hex;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  };
  for (const Case& c : cases) EXPECT_EQ(hmacSHA256Hex(c.key, c.message), c.hex) << c.message;
}

TEST(Signature, SignsTheTimeADotAndTheBody) {
  EXPECT_EQ(signatureOf("Jefe", 1797857401, "{}"),
            "t=1797857401,v1=" + hmacSHA256Hex("Jefe", "1797857401.{}"));
}

}  // namespace
}  // namespace corvane::webhooks

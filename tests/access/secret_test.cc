// Secrets of access tokens: their form, that each one is new, and the hash a store keeps of them.
#include "access/secret.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace corvane::access {
namespace {

TEST(Secret, IsThePrefixAndThirtyTwoRandomBytesInBase64url) {
  static const std::regex kForm("cvt_[A-Za-z0-9_-]{42}[AEIMQUYcgkosw048]");
  std::set<std::string> made;
  for (int i = 0; i < 200; ++i) {
    Result<std::string> secret = makeSecret();
    ASSERT_TRUE(secret.ok()) << secret.error().message();
    // 43 characters carry 258 bits; the last one's two low bits are 0 for 256.
    EXPECT_TRUE(std::regex_match(*secret, kForm)) << *secret;
    made.insert(*secret);
  }
  EXPECT_EQ(made.size(), 200u);
}

TEST(Secret, ItsHashIsSHA256InLowerCaseHex) {
  const std::pair<std::string, std::string> known[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& [text, hash] : known) EXPECT_EQ(secretSHA256(text), hash) << text;
}

}  // namespace
}  // namespace corvane::access

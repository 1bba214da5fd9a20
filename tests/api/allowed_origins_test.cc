// The origins a deployment names: which entries are origins, and which Origin headers get which
// Access-Control-Allow-Origin, against the development default.
#include "api/allowed_origins.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane::api {
namespace {

// Goes through single entries and whole lists. One bad entry refuses the list, even after a good
// one, and the error names that entry without the blanks around it.
TEST(AllowedOrigins, AnEntryMustBeAnOriginAsBrowsersSendIt) {
  const std::optional<std::string> kAccepted;
  struct Case {
    std::string list;
    std::optional<std::string> refused;  // the entry the error names, blanks trimmed
  };
  const Case cases[] = {
      {"https://www.example.com", kAccepted},
      {"https://www.example.com, https://example.com ,http://localhost:3000", kAccepted},
      {"https://example.com:8443,http://127.0.0.1:8080,http://[::1]:3000,http://[::1]", kAccepted},
      {"HTTPS://Example.COM", kAccepted},
      {"", ""},
      {" ", ""},
      {"https://a.example,,https://b.example", ""},
      {"https://example.com/", "https://example.com/"},
      {"https://example.com/path", "https://example.com/path"},
      {"https://example.com?x=1", "https://example.com?x=1"},
      {"https://user@example.com", "https://user@example.com"},
      {"ftp://example.com", "ftp://example.com"},
      {"example.com", "example.com"},
      {"https://", "https://"},
      {"https://example.com:", "https://example.com:"},
      {"https://example.com:0", "https://example.com:0"},
      {"https://example.com:08443", "https://example.com:08443"},
      {"https://example.com:65536", "https://example.com:65536"},
      {"https://example.com:80x", "https://example.com:80x"},
      {"http://[::1", "http://[::1"},
      {"http://[]:80", "http://[]:80"},
      {"http://[::1]x", "http://[::1]x"},
      {"https://good.example, https://bad example", "https://bad example"},
  };
  for (const Case& c : cases) {
    Result<AllowedOrigins> parsed = AllowedOrigins::parse(c.list);
    if (!c.refused) {
      // The message is evaluated only when the check fails, so error() is not asked of a result
      // that holds a value.
      EXPECT_TRUE(parsed.ok()) << c.list << ": " << parsed.error().message();
      continue;
    }
    // Must stop the test here, since the next check reads the error.
    ASSERT_FALSE(parsed.ok()) << c.list;
    EXPECT_EQ(
        parsed.error().message(),
        "\"" + *c.refused +
            "\" is not an origin: want scheme://host or scheme://host:port, with the scheme http "
            "or https and nothing after the host or port")
        << c.list;
  }
}

// Scheme and host match in any case, but the answer repeats the header's spelling, not the list's.
// The match is on the whole origin: a longer host fails, and so does ":443" although it is the
// default port of https.
TEST(AllowedOrigins, ANamedListEchoesItsOriginsAndNoOther) {
  Result<AllowedOrigins> origins =
      AllowedOrigins::parse("https://www.example.com, HTTPS://Shop.Example:8443");
  ASSERT_TRUE(origins.ok());
  EXPECT_TRUE(origins->named());
  const struct {
    std::string origin;
    std::optional<std::string> allowed;
  } cases[] = {
      {"https://www.example.com", "https://www.example.com"},
      {"https://shop.example:8443", "https://shop.example:8443"},
      {"HTTPS://WWW.EXAMPLE.COM", "HTTPS://WWW.EXAMPLE.COM"},
      {"http://www.example.com", std::nullopt},
      {"https://www.example.com:443", std::nullopt},
      {"https://shop.example", std::nullopt},
      {"https://www.example.com.evil", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The view is copied into a string so that both sides have one type, and "no header" compares
    // as nullopt rather than as an empty text.
    std::optional<std::string_view> allowed = origins->allowOrigin(c.origin);
    EXPECT_EQ(allowed ? std::optional<std::string>(*allowed) : std::nullopt, c.allowed) << c.origin;
  }
}

TEST(AllowedOrigins, TheDevelopmentDefaultEchoesItsOwnExactlyAndStarsTheRest) {
  const AllowedOrigins& origins = AllowedOrigins::development();
  EXPECT_FALSE(origins.named());
  EXPECT_EQ(origins.allowOrigin("http://localhost:3000"), "http://localhost:3000");
  EXPECT_EQ(origins.allowOrigin("HTTP://LOCALHOST:3000"), "*");
  EXPECT_EQ(origins.allowOrigin("https://www.example.com"), "*");
  EXPECT_EQ(origins.allowOrigin(""), "*");
}

}  // namespace
}  // namespace corvane::api

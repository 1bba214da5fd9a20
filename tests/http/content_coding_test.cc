#include "http/content_coding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/gunzip.h"

namespace corvane::http {
namespace {

// A request whose field `name` comes as these lines (none: no such field), and the lines as the
// case's label.
struct Sent {
  Request request;
  std::string what;
};

Sent sentWith(std::string_view name, const std::vector<std::string>& lines) {
  Sent sent;
  for (const std::string& line : lines) {
    sent.request.headers.insert(name, line);
    sent.what += "[" + line + "]";
  }
  return sent;
}

TEST(ContentCoding, GzipIsAcceptedWhenAcceptEncodingLetsItThroughAboveWeightZero) {
  const struct {
    std::vector<std::string> lines;  // Accept-Encoding lines; none: no field
    bool accepted;
  } cases[] = {
      {{}, false},
      {{"gzip"}, true},
      {{"GZIP"}, true},
      {{"x-gzip"}, true},
      {{"gzip, deflate, br"}, true},
      {{"br;q=1.0, gzip;q=0.8, *;q=0.1"}, true},
      {{"deflate, br"}, false},
      {{"identity"}, false},
      {{""}, false},
      {{"gzip;q=0"}, false},
      {{"gzip;q=0.0"}, false},
      {{"gzip;q=0.000"}, false},
      {{"gzip ; q=0.001"}, true},
      {{"gzip;Q=1"}, true},
      {{"gzip;q=1.000"}, true},
      {{"gzip;q=1.5"}, false},     // no such weight: the identity, always acceptable, goes out
      {{"gzip;q=0.0001"}, false},  // more than three decimals
      {{"gzip;q=abc"}, false},
      {{"gzip;level=9"}, true},  // a parameter that is not the weight leaves it at 1
      {{"*"}, true},
      {{"*;q=0"}, false},
      {{"*, gzip;q=0"}, false},  // the coding named outweighs "*"
      {{"gzip;q=0, *"}, false},
      {{"br", "gzip"}, true},  // every line of the field counts
      {{"gzip;q=0", "deflate"}, false},
      {{"gzipper, xgzip"}, false},
  };
  for (const auto& c : cases) {
    const Sent sent = sentWith("Accept-Encoding", c.lines);
    EXPECT_EQ(acceptsGzip(sent.request), c.accepted) << sent.what;
  }
}

TEST(ContentCoding, ABodyIsCodedWhenContentEncodingNamesAnythingButIdentity) {
  const struct {
    std::vector<std::string> lines;
    bool coded;
  } cases[] = {
      {{}, false},
      {{""}, false},
      {{"identity"}, false},
      {{" Identity "}, false},
      {{"gzip"}, true},
      {{"identity, gzip"}, true},
      {{"identity", "br"}, true},
      {{"x-unknown"}, true},
  };
  for (const auto& c : cases) {
    const Sent sent = sentWith("Content-Encoding", c.lines);
    EXPECT_EQ(bodyIsCoded(sent.request), c.coded) << sent.what;
  }
}

TEST(ContentCoding, AGzipMemberHoldsTheBytesItWasMadeOf) {
  std::string json;
  for (int i = 0; i < 2000; ++i) json += R"({"id":"item-)" + std::to_string(i) + R"(","value":"v"},)";
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 7919) % 256));
  for (const std::string& bytes : {std::string(), std::string("x"), json, binary, json}) {
    std::optional<std::string> member = gzipOf(bytes);
    ASSERT_TRUE(member.has_value());
    EXPECT_EQ(testing::gunzip(*member), bytes) << bytes.size();
  }
  EXPECT_LT(gzipOf(json)->size(), json.size() / 4);
}

}  // namespace
}  // namespace corvane::http

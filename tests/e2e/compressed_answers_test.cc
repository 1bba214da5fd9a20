// Compressed answers end to end, on both backends: which answers go out gzip-compressed and to
// whom, that they hold the very bytes of the uncompressed answer under a tag of their own, the
// HEAD answer's length, conditional requests across the two forms, and the 415 of a request
// whose own body is coded.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/api_client.h"
#include "support/backends.h"
#include "support/gunzip.h"
#include "support/served_store.h"
#include "support/server_process.h"

namespace corvane::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string tagOf(const ApiAnswer& answer) { return answer.raw.header("ETag").value_or(""); }

// The identity tag's gzip twin: the same quoted text with "-gzip" before the closing quote.
std::string gzipTwin(const std::string& tag) {
  return tag.empty() ? tag : tag.substr(0, tag.size() - 1) + "-gzip\"";
}

// A value that makes an answer of well over 1 KiB, which compresses well.
const std::string kLongValue = [] {
  std::string value;
  for (int i = 0; i < 60; ++i) value += "A paragraph of page text, line " + std::to_string(i) + ". ";
  return value;
}();

class Compressed : public ServedStore {
 protected:
  void SetUp() override {
    ServedStore::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(api_->create("s", "long", kLongValue).status, 201);
    ASSERT_EQ(api_->create("s", "short", "hi").status, 201);
  }

  static std::string target(std::string_view path, std::string_view query = "") {
    std::string text = "/api/content" + std::string(path) + "?site_id=s";
    if (!query.empty()) text.append("&").append(query);
    return text;
  }
};

// Each read, asked for with each Accept-Encoding: compressed exactly when gzip is accepted and the
// body is over 1 KiB, holding the same bytes, under the tag's gzip twin; HEAD says the length GET
// sends.
TEST_P(Compressed, ReadsAreCompressedForClientsThatAcceptGzipWhenLongEnough) {
  ASSERT_EQ(api_->update("s", "long", kLongValue + "!").status, 200);  // a long version
  const struct {
    std::string what, target;
    bool tagged, longBody;
  } reads[] = {
      {"long item", target("/long"), true, true},
      {"short item", target("/short"), true, false},
      {"site list", target(""), true, true},
      {"bulk read", target("/bulk", "ids=long,short"), true, true},
      {"bulk read of the short", target("/bulk", "ids=short"), true, false},
      {"history", target("/long/versions"), false, true},
  };
  const struct {
    std::optional<std::string> acceptEncoding;
    bool gzip;
  } clients[] = {
      {std::nullopt, false},
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"br;q=1, gzip;q=0.5", true},
      {"*", true},
      {"gzip;q=0", false},
      {"br, identity", false},
  };
  for (const auto& read : reads) {
    const ApiAnswer identity = api_->call("GET", read.target);
    ASSERT_EQ(identity.status, 200) << read.what;
    ASSERT_EQ(identity.body.size() > 1024, read.longBody) << read.what << ": " << identity.body.size();
    for (const auto& client : clients) {
      Headers headers;
      if (client.acceptEncoding) headers.emplace_back("Accept-Encoding", *client.acceptEncoding);
      const std::string what = read.what + " with " + client.acceptEncoding.value_or("no Accept-Encoding");
      const bool compressed = client.gzip && read.longBody;
      for (int repeat = 0; repeat < 2; ++repeat) {  // the second from the kept answers, where kept
        const ApiAnswer answer = api_->call("GET", read.target, "", headers);
        ASSERT_EQ(answer.status, 200) << what;
        EXPECT_EQ(answer.raw.header("Vary"), "Accept-Encoding") << what;
        EXPECT_EQ(answer.raw.header("Content-Type"), "application/json") << what;
        if (compressed) {
          EXPECT_EQ(answer.raw.header("Content-Encoding"), "gzip") << what;
          EXPECT_EQ(gunzip(answer.body), identity.body) << what;
          EXPECT_LT(answer.body.size(), identity.body.size() / 2) << what;
          EXPECT_EQ(tagOf(answer), read.tagged ? gzipTwin(tagOf(identity)) : "") << what;
        } else {
          EXPECT_FALSE(answer.raw.header("Content-Encoding")) << what;
          EXPECT_EQ(answer.body, identity.body) << what;
          EXPECT_EQ(tagOf(answer), tagOf(identity)) << what;
        }
        const ApiAnswer head = api_->call("HEAD", read.target, "", headers);
        EXPECT_EQ(head.status, 200) << what;
        EXPECT_EQ(head.body, "") << what;
        EXPECT_EQ(head.raw.header("Content-Length"), std::to_string(answer.body.size())) << what;
        EXPECT_EQ(head.raw.header("Content-Encoding"), answer.raw.header("Content-Encoding")) << what;
        EXPECT_EQ(tagOf(head), tagOf(answer)) << what;
      }
    }
  }
}

// The answers of writes that carry the item are compressed by the same rule.
TEST_P(Compressed, WritesAnsweringWithALongItemAreCompressedToo) {
  const Headers gzip = {{"Accept-Encoding", "gzip"}, {"X-User-ID", "alice"}};
  const auto rollbackBody = [&] {
    const auto versions = api_->versions("s", "long").list("versions");
    return R"({"version_id":)" + std::to_string(versions.front().at("version_id").as_int64()) + "}";
  };
  const struct {
    std::string what, method, target;
    std::function<std::string()> body;
    int status;
    std::string id;
    bool compressed;
  } writes[] = {
      {"create", "POST", "/api/content",
       [] { return R"({"id":"new","site_id":"s","type":"text","value":)" + jsonText(kLongValue) + "}"; },
       201, "new", true},
      {"update", "PUT", target("/long"), [] { return R"({"value":)" + jsonText(kLongValue + "?") + "}"; },
       200, "long", true},
      {"rollback", "POST", target("/long/rollback"), rollbackBody, 200, "long", true},
      {"short update", "PUT", target("/short"), [] { return std::string(R"({"value":"ho"})"); }, 200,
       "short", false},
  };
  for (const auto& write : writes) {
    const ApiAnswer answer = api_->call(write.method, write.target, write.body(), gzip);
    EXPECT_EQ(answer.status, write.status) << write.what << ": " << answer.body;
    EXPECT_EQ(answer.raw.header("Vary"), "Accept-Encoding") << write.what;
    const ApiAnswer current = api_->call("GET", target("/" + write.id));
    if (write.compressed) {
      EXPECT_EQ(answer.raw.header("Content-Encoding"), "gzip") << write.what;
      EXPECT_EQ(gunzip(answer.body), current.body) << write.what;
      EXPECT_EQ(tagOf(answer), gzipTwin(tagOf(current))) << write.what;
    } else {
      EXPECT_FALSE(answer.raw.header("Content-Encoding")) << write.what;
      EXPECT_EQ(answer.body, current.body) << write.what;
      EXPECT_EQ(tagOf(answer), tagOf(current)) << write.what;
    }
  }
  // A delete answers with no body, which nothing compresses.
  const ApiAnswer deleted = api_->call("DELETE", target("/new"), "", gzip);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_FALSE(deleted.raw.header("Content-Encoding"));
  EXPECT_FALSE(deleted.raw.header("Vary"));
}

// If-None-Match weighs the tag of the form the request would get; If-Match holds for either form
// of the item's current state, since both were read from it.
TEST_P(Compressed, ConditionsWeighTheTagOfEachForm) {
  const Headers gzip = {{"Accept-Encoding", "gzip"}};
  const std::string identityTag = tagOf(api_->call("GET", target("/long")));
  const std::string gzipTag = tagOf(api_->call("GET", target("/long"), "", gzip));
  ASSERT_EQ(gzipTag, gzipTwin(identityTag));

  const struct {
    std::string what;
    Headers headers;
    int status;
  } reads[] = {
      {"the gzip tag, asking for gzip", {{"Accept-Encoding", "gzip"}, {"If-None-Match", gzipTag}}, 304},
      {"the weak gzip tag, asking for gzip", {{"Accept-Encoding", "gzip"}, {"If-None-Match", "W/" + gzipTag}}, 304},
      {"the identity tag, asking for gzip", {{"Accept-Encoding", "gzip"}, {"If-None-Match", identityTag}}, 200},
      {"the gzip tag, not asking for gzip", {{"If-None-Match", gzipTag}}, 200},
      {"the identity tag, not asking for gzip", {{"If-None-Match", identityTag}}, 304},
  };
  for (const auto& read : reads) {
    const ApiAnswer answer = api_->call("GET", target("/long"), "", read.headers);
    EXPECT_EQ(answer.status, read.status) << read.what;
    EXPECT_EQ(answer.raw.header("Vary"), "Accept-Encoding") << read.what;
    if (read.status == 304) {
      EXPECT_EQ(answer.body, "") << read.what;
      EXPECT_EQ(tagOf(answer), read.headers.back().second.substr(read.headers.back().second.find('"')))
          << read.what;
    }
  }

  // Each write is conditional on the tag the previous answer gave, in either form.
  std::string tag = gzipTag;
  for (const bool asGzip : {true, false, true}) {
    Headers headers = {{"If-Match", tag}};
    if (asGzip) headers.emplace_back("Accept-Encoding", "gzip");
    const ApiAnswer updated =
        api_->call("PUT", target("/long"), R"({"value":)" + jsonText(kLongValue + tag) + "}", headers);
    ASSERT_EQ(updated.status, 200) << tag << ": " << updated.body;
    EXPECT_EQ(updated.raw.header("Content-Encoding").has_value(), asGzip);
    const ApiAnswer stale = api_->call("PUT", target("/long"), R"({"value":"lost"})", {{"If-Match", tag}});
    EXPECT_EQ(stale.status, 412) << tag;
    tag = tagOf(updated);
  }
  const ApiAnswer weak = api_->call("PUT", target("/long"), R"({"value":"lost"})", {{"If-Match", "W/" + tag}});
  EXPECT_EQ(weak.status, 412);
  EXPECT_EQ(api_->call("GET", target("/long")).text("value").substr(0, kLongValue.size()), kLongValue);
}

// A body in a content coding is refused before it is read: nothing is written.
TEST_P(Compressed, ACodedRequestBodyIsAnswered415AndWritesNothing) {
  ASSERT_EQ(api_->update("s", "long", "second").status, 200);
  const auto versionId = api_->versions("s", "long").list("versions").front().at("version_id").as_int64();
  const std::string before = api_->call("GET", target("")).body;
  const struct {
    std::string method, target, body;
  } writes[] = {
      {"POST", "/api/content", R"({"id":"fresh","site_id":"s","value":"v"})"},
      {"PUT", target("/long"), R"({"value":"changed"})"},
      {"POST", target("/long/rollback"), R"({"version_id":)" + std::to_string(versionId) + "}"},
  };
  for (const auto& write : writes) {
    for (const std::string coding : {"gzip", "identity, gzip", "br"}) {
      const ApiAnswer refused = api_->call(write.method, write.target, write.body, {{"Content-Encoding", coding}});
      const std::string what = write.method + " " + write.target + " in " + coding;
      EXPECT_EQ(refused.status, 415) << what;
      EXPECT_EQ(refused.body, "Unsupported Content-Encoding\n") << what;
      EXPECT_EQ(refused.raw.header("Accept-Encoding"), "identity") << what;
      EXPECT_EQ(refused.raw.header("Content-Type"), "text/plain; charset=utf-8") << what;
      EXPECT_EQ(refused.raw.header("Access-Control-Allow-Origin"), "*") << what;
    }
  }
  EXPECT_EQ(api_->call("GET", target("")).body, before);
  EXPECT_EQ(api_->versions("s", "long").list("versions").size(), 1u);
  // The identity coding is no coding at all.
  EXPECT_EQ(api_->call("PUT", target("/long"), R"({"value":"third"})", {{"Content-Encoding", "identity"}}).status,
            200);
}

INSTANTIATE_TEST_SUITE_P(Backends, Compressed, ::testing::ValuesIn(availableBackends()),
                         [](const auto& instance) { return backendName(instance.param); });

}  // namespace
}  // namespace corvane::testing

// The HTTP layer over a real socket: the health answer, the router's own answers, keep-alive,
// HEAD, Expect: 100-continue, and the limits on headers and bodies.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/http_client.h"
#include "support/server_process.h"

namespace corvane::testing {
namespace {

// These 47 bytes are also pinned as a bare number in the Content-Length checks below, so a change
// to the text means changing those checks too.
constexpr std::string_view kHealthBody = R"({"status":"healthy","service":"corvane-server"})";

// All tests of the suite talk to one server process and one database, started once. Content stored
// by one test therefore stays visible to the others, which is why the test that writes keeps to a
// site of its own, "head". Connections are not shared: each test opens its own clients.
class HttpConformance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // release() hands the process over to the static pointer, so TearDownTestSuite has to delete
    // it. The pointer is set before the readiness check, so a server that fails to start is still
    // freed there.
    server_ = ServerProcess::startServing(dir_->file("http.db")).release();
    ASSERT_TRUE(server_->ready()) << server_->stderrText();
  }
  static void TearDownTestSuite() {
    // The server goes before the directory, because its database file lives in that directory.
    delete server_;
    delete dir_;
  }
  static int port() { return server_->port(); }

  static TempDir* dir_;
  static ServerProcess* server_;
};

TempDir* HttpConformance::dir_ = nullptr;
ServerProcess* HttpConformance::server_ = nullptr;

TEST_F(HttpConformance, HealthAnswersEveryMethodWithItsBody) {
  // PROPFIND and the lower-case "get" show that the health path does not look at the method at
  // all. On /api/content the same "get" is refused with 405, as a later test checks.
  for (std::string method : {"GET", "POST", "DELETE", "OPTIONS", "PROPFIND", "get"}) {
    HttpClient client(port());
    auto answer = client.request(method, "/health");
    ASSERT_TRUE(answer) << method;
    EXPECT_EQ(answer->status, 200) << method;
    EXPECT_EQ(answer->body, kHealthBody);
    EXPECT_EQ(answer->body.size(), 47u);
    EXPECT_EQ(answer->header("Content-Type"), "application/json");
    EXPECT_EQ(answer->header("Content-Length"), "47");
    EXPECT_TRUE(answer->header("Date"));
  }
}

TEST_F(HttpConformance, HeadGetsHeadersWithoutBody) {
  HttpClient client(port());
  auto health = client.request("HEAD", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->header("Content-Length"), "47");
  EXPECT_EQ(health->body, "");
  auto missing = client.request("HEAD", "/nowhere");  // same connection: no stray body bytes
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // 19 is the length of "404 page not found\n", the body that a GET would have received. Had the
  // server sent either body after a HEAD, its bytes would be read as the start of the next answer,
  // and the GET below would fail.
  EXPECT_EQ(missing->header("Content-Length"), "19");
  auto after = client.request("GET", "/health");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, kHealthBody);
}

// Every route that answers GET answers HEAD as it: the same status and headers (Content-Length
// that of the GET body, Date aside), no body. A path that only writes serve answers HEAD with
// 405, and the write does not happen.
TEST_F(HttpConformance, HeadAnswersAsGetWithoutTheBody) {
  HttpClient client(port());
  auto created = client.request("POST", "/api/content",
                                R"({"id":"h","site_id":"head","value":"v1","type":"text"})");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201);
  // The update leaves the item with two versions, and with "v2" as the current value. The last
  // check of this test relies on that: a rollback that really ran would no longer leave "v2"
  // there.
  ASSERT_EQ(client.request("PUT", "/api/content/h?site_id=head", R"({"value":"v2"})")->status, 200);
  // Takes the headers by value, so erasing Date leaves the answer itself untouched. Date has to go
  // because the GET and the HEAD may fall in different seconds.
  const auto withoutDate = [](std::vector<std::pair<std::string, std::string>> headers) {
    std::erase_if(headers, [](const auto& field) { return field.first == "Date"; });
    return headers;
  };
  // The targets mix stored content with an id that was never created and an item request without
  // site_id. No status is spelled out here; HEAD only has to agree with whatever GET answered.
  for (std::string target :
       {"/health", "/api/content/h?site_id=head", "/api/content/missing?site_id=head",
        "/api/content/h", "/api/content?site_id=head", "/api/content/bulk?site_id=head&ids=h,x",
        "/api/content/h/versions?site_id=head"}) {
    auto get = client.request("GET", target);
    auto head = client.request("HEAD", target);  // same connection: no stray body bytes
    ASSERT_TRUE(get && head) << target;
    EXPECT_EQ(head->status, get->status) << target;
    EXPECT_EQ(withoutDate(head->headers), withoutDate(get->headers)) << target;
    EXPECT_EQ(head->header("Content-Length"), std::to_string(get->body.size())) << target;
    // Without this check an empty GET body would let the two HEAD checks around it pass without
    // proving anything.
    EXPECT_FALSE(get->body.empty()) << target;
    EXPECT_EQ(head->body, "") << target;
  }
  auto rollback = client.request("HEAD", "/api/content/h/rollback?site_id=head");
  ASSERT_TRUE(rollback);
  EXPECT_EQ(rollback->status, 405);
  EXPECT_EQ(rollback->header("Allow"), "POST, OPTIONS");
  // Reads the item back to show that the refused HEAD did not run the rollback behind that path.
  auto item = client.request("GET", "/api/content/h?site_id=head");
  ASSERT_TRUE(item);
  EXPECT_NE(item->body.find(R"("value":"v2")"), std::string::npos) << item->body;
}

// A 405 names the methods of every route of the path, in a fixed order; the answer is otherwise
// the router's own: no body, no cross-origin headers.
TEST_F(HttpConformance, MethodNotAllowedNamesTheAllowedMethods) {
  struct Case {
    std::string method, target, allow;
  };
  // The list is merged over every route that matches the path. For example, /api/content/bulk
  // matches its own GET route and also the {id} routes, so PUT and DELETE appear for it. The last
  // case shows that methods are compared with case: "get" is refused although GET is in the list.
  const Case cases[] = {
      {"PATCH", "/api/content/x?site_id=s", "GET, HEAD, PUT, DELETE, OPTIONS"},
      {"POST", "/api/content/x", "GET, HEAD, PUT, DELETE, OPTIONS"},
      {"PUT", "/api/content", "GET, HEAD, POST, OPTIONS"},
      {"DELETE", "/api/content/x/versions", "GET, HEAD, OPTIONS"},
      {"GET", "/api/content/x/rollback", "POST, OPTIONS"},
      {"POST", "/api/content/bulk", "GET, HEAD, PUT, DELETE, OPTIONS"},  // also an {id}
      {"get", "/api/content", "GET, HEAD, POST, OPTIONS"},
  };
  HttpClient client(port());
  for (const Case& c : cases) {
    // The Origin header is what gives the last check of the loop its meaning: even a cross-origin
    // request gets no Access-Control-Allow-Origin on a 405.
    auto answer = client.request(c.method, c.target, "", {{"Origin", "http://localhost:3000"}});
    ASSERT_TRUE(answer) << c.method << " " << c.target;
    EXPECT_EQ(answer->status, 405) << c.method << " " << c.target;
    EXPECT_EQ(answer->header("Allow"), c.allow) << c.method << " " << c.target;
    // One header must carry the whole list, rather than one Allow header per matching route.
    EXPECT_EQ(answer->headerCount("Allow"), 1u);
    EXPECT_EQ(answer->header("Content-Length"), "0");
    EXPECT_EQ(answer->body, "");
    EXPECT_FALSE(answer->header("Access-Control-Allow-Origin"));
  }
}

TEST_F(HttpConformance, RouterAnswersOverTheWire) {
  struct Case {
    std::string method, target;
    int status;
    std::string location;
  };
  // Paths are cleaned after percent-decoding, and a path that changes is redirected with its query
  // kept. So %2E%2E counts as "..", which removes "content" and gives /api/health. An encoded
  // slash is not cleaned away and does not make "a/b" an id: it ends in 404.
  const Case cases[] = {
      {"GET", "/", 404, ""},
      {"GET", "/health/", 404, ""},
      {"GET", "/api/content/a%2Fb", 404, ""},
      {"GET", "//api//content", 301, "/api/content"},
      {"GET", "/api/content/./x?site_id=s", 301, "/api/content/x?site_id=s"},
      {"GET", "/api/content/%2E%2E/health", 301, "/api/health"},
  };
  for (const Case& c : cases) {
    HttpClient client(port());
    auto answer = client.request(c.method, c.target);
    ASSERT_TRUE(answer) << c.target;
    EXPECT_EQ(answer->status, c.status) << c.target;
    EXPECT_TRUE(answer->header("Date"));
    EXPECT_FALSE(answer->header("Access-Control-Allow-Origin"));
    if (c.status == 404) {
      EXPECT_EQ(answer->body, "404 page not found\n");
      EXPECT_EQ(answer->header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(answer->header("X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_EQ(answer->header("Location"), c.location);
      EXPECT_EQ(answer->body, "");
    }
  }
}

TEST_F(HttpConformance, KeepAliveServesSeveralRequestsOnOneConnection) {
  HttpClient client(port());
  for (int i = 0; i < 5; ++i) {
    auto answer = client.request("GET", "/health");
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(answer->keepAlive);
  }
  auto last = client.request("GET", "/health", "", {{"Connection", "close"}});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header("Connection"), "close");
  EXPECT_TRUE(client.closedByPeer());
}

TEST_F(HttpConformance, ExpectContinueIsAnsweredBeforeTheBody) {
  HttpClient client(port());
  // The head announces five body bytes but holds them back. They go out only once the 100 has been
  // read, so a server that waited for the body first would never get that far.
  ASSERT_TRUE(client.sendRaw(
      "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = client.readResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.sendRaw("hello"));
  auto answer = client.readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(HttpConformance, MalformedRequestsGet400AndTheConnectionCloses) {
  // Each case breaks one thing: the request line, the version, the missing Host, an escape that is
  // not hex, a chunk size that is not hex, and a header line without a colon.
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /health HTTP/9.9\r\nHost: x\r\n\r\n",
      "GET /health HTTP/1.1\r\n\r\n",  // no Host
      "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET /health HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n",
  };
  for (const std::string& raw : cases) {
    // A new connection per case is needed because the server closes it after the 400. Once a
    // request cannot be parsed, there is no telling where the next one would begin.
    HttpClient client(port());
    ASSERT_TRUE(client.sendRaw(raw));
    auto answer = client.readResponse();
    ASSERT_TRUE(answer) << raw;
    EXPECT_EQ(answer->status, 400) << raw;
    EXPECT_TRUE(client.closedByPeer()) << raw;
  }
  // The server must still answer others after the whole series.
  HttpClient after(port());
  EXPECT_TRUE(after.request("GET", "/health"));
}

TEST_F(HttpConformance, HeadersUpToOneMebibyteAreAccepted) {
  HttpClient client(port());
  // The target is 1,000,009 bytes, which leaves 48,567 bytes below 1 MiB for the rest of the head.
  // The 404 shows that the request got as far as the router. The second target passes 1 MiB on its
  // own, so the other headers do not matter.
  std::string target = "/nowhere?" + std::string(1000 * 1000, 'a');
  auto answer = client.request("GET", target);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);

  HttpClient tooLarge(port());
  auto refused = tooLarge.request("GET", "/nowhere?" + std::string(1024 * 1024 + 10, 'a'));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);
}

TEST_F(HttpConformance, BodiesOverTheCapGet413) {
  // 16777217 is 16 MiB plus one byte. No body is sent at all, so the refusal has to come from the
  // announced length alone.
  HttpClient announced(port());
  ASSERT_TRUE(announced.sendRaw("PUT /api/content/x?site_id=s HTTP/1.1\r\nHost: x\r\n"
                                "Content-Length: 16777217\r\n\r\n"));
  auto refused = announced.readResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, "Request body too large\n");
  EXPECT_EQ(refused->header("Content-Type"), "text/plain; charset=utf-8");

  // A chunked body that grows past the cap, sent in full by a client that does not wait.
  HttpClient chunked(port());
  std::string chunk(1024 * 1024, 'x');
  std::string raw = "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The chunk size is written in hex: 100000 is 1,048,576, the length of chunk. Seventeen of them
  // make 17 MiB, one more than the cap, and no Content-Length warns the server beforehand.
  for (int i = 0; i < 17; ++i) raw += "100000\r\n" + chunk + "\r\n";
  raw += "0\r\n\r\n";
  // The result is left unchecked because the server may answer and stop reading before all 17 MiB
  // are written. A send cut short is no failure here; the 413 is what counts.
  chunked.sendRaw(raw);
  auto cut = chunked.readResponse();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 413);

  // Exactly 16 MiB is still accepted, so together with the first case this fixes the cap to the
  // byte.
  HttpClient exact(port());
  auto accepted = exact.request("POST", "/health", std::string(16 * 1024 * 1024, 'y'));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200);
}

}  // namespace
}  // namespace corvane::testing

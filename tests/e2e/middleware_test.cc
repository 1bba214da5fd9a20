// The layers around every matched request, seen from a client: CORS headers, the preflight
// answer, the JSON preset, and the request log line; and the local-time rendering of stored
// times under several TZ settings.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>

#include "support/api_client.h"
#include "support/server_process.h"

namespace corvane::testing {
namespace {

class Middleware : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ServerProcess::startServing(dir_.file("mw.db"));
    ASSERT_TRUE(server_->ready()) << server_->stderrText();
    api_ = std::make_unique<ApiClient>(server_->port());
  }

  // The request lines of the test, without their dates: "METHOD PATH STATUS DURATION". The server
  // is stopped first, since lines are written shortly after they are logged, and at the latest on
  // exit; the health probes of start-up come first and are left out.
  std::vector<std::string> requestLines() {
    EXPECT_EQ(server_->stop(SIGTERM), 0);
    std::vector<std::string> lines = allLines();
    auto probes = lines.begin();
    while (probes != lines.end() && probes->starts_with("GET /health 200 ")) ++probes;
    lines.erase(lines.begin(), probes);
    return lines;
  }

  std::vector<std::string> allLines() {
    static const std::regex kLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
    std::vector<std::string> lines;
    std::istringstream text(server_->stderrText());
    for (std::string line; std::getline(text, line);) {
      std::smatch match;
      EXPECT_TRUE(std::regex_match(line, match, kLine)) << line;
      lines.push_back(match[1]);
    }
    return lines;
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<ApiClient> api_;
};

TEST_F(Middleware, CORSEchoesOnlyListedOrigins) {
  struct Case {
    std::string origin, allowed;
  };
  const Case cases[] = {
      {"http://localhost:3000", "http://localhost:3000"},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"", "*"},
      {"http://localhost:3001", "*"},
      {"http://localhost:3000/", "*"},
      {"HTTP://LOCALHOST:3000", "*"},
      {"https://localhost:3000", "*"},
      {"http://evil.example", "*"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    ApiAnswer answer = api_->call("GET", "/health", "", headers);
    EXPECT_EQ(answer.raw.header("Access-Control-Allow-Origin"), c.allowed) << c.origin;
    EXPECT_EQ(answer.raw.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(answer.raw.header("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-User-ID, If-Match, If-None-Match");
    EXPECT_EQ(answer.raw.header("Access-Control-Allow-Credentials"), "true");
    EXPECT_FALSE(answer.raw.header("Access-Control-Max-Age"));
    // An answer to a page's request depends on its origin; one to a request without an origin
    // stays as it was.
    EXPECT_EQ(answer.raw.header("Vary"),
              c.origin.empty() ? std::nullopt : std::optional<std::string>("Origin"))
        << c.origin;
  }
}

TEST_F(Middleware, PreflightAnswersEveryContentPathTheSame) {
  for (std::string path : {"/api/content", "/api/content/x", "/api/content/x/versions",
                           "/api/content/x/rollback", "/api/content/bulk"}) {
    ApiAnswer answer = api_->call("OPTIONS", path, "",
                                  {{"Origin", "http://localhost:3000"},
                                   {"Access-Control-Request-Method", "PUT"},
                                   {"Access-Control-Request-Headers", "x-user-id, content-type"}});
    EXPECT_EQ(answer.status, 200) << path;
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(answer.raw.header("Access-Control-Allow-Origin"), "http://localhost:3000");
    EXPECT_EQ(answer.raw.headerCount("Access-Control-Allow-Origin"), 1u);
    EXPECT_EQ(answer.raw.header("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-User-ID, If-Match, If-None-Match");
    EXPECT_EQ(answer.raw.header("Access-Control-Max-Age"), "86400");
    EXPECT_FALSE(answer.raw.header("Content-Type"));
  }
  const std::vector<std::string> lines = requestLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("OPTIONS /api/content 200 ", 0), 0u);
}

// A resuming stream of changes sends Last-Event-ID: only a preflight that asks for it, among
// whatever else and spelt however, is told it may; every other answer keeps its list.
TEST_F(Middleware, PreflightAllowsLastEventIdOnlyWhenAsked) {
  const std::string kUsual = "Content-Type, Authorization, X-User-ID, If-Match, If-None-Match";
  const std::string kWith = kUsual + ", Last-Event-ID";
  struct Case {
    std::string method, path;
    std::vector<std::string> asked;  // one Access-Control-Request-Headers line each
    std::string allowed;
  };
  const Case cases[] = {
      {"OPTIONS", "/api/content", {"last-event-id"}, kWith},
      {"OPTIONS", "/api/content/x", {"authorization,LAST-EVENT-ID"}, kWith},
      {"OPTIONS", "/api/content", {"x-user-id", " \tLast-Event-ID\t ,content-type"}, kWith},
      {"OPTIONS", "/api/content", {"last-event-ids, x-last-event-id"}, kUsual},
      {"OPTIONS", "/api/content", {"authorization, content-type"}, kUsual},
      {"OPTIONS", "/api/content", {}, kUsual},
      {"GET", "/health", {"last-event-id"}, kUsual},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Origin", "http://localhost:3000"},
                                                                {"Access-Control-Request-Method", "GET"}};
    for (const std::string& line : c.asked) headers.emplace_back("Access-Control-Request-Headers", line);
    ApiAnswer answer = api_->call(c.method, c.path, "", headers);
    EXPECT_EQ(answer.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(answer.raw.header("Access-Control-Allow-Headers"), c.allowed)
        << c.method << " " << c.path << " " << (c.asked.empty() ? "" : c.asked.back());
    EXPECT_EQ(answer.raw.headerCount("Access-Control-Allow-Headers"), 1u);
  }
}

TEST_F(Middleware, ErrorAnswersCarryCORSAndPlainText) {
  ApiAnswer answer = api_->call("GET", "/api/content/x", "", {{"Origin", "http://127.0.0.1:8080"}});
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.raw.header("Access-Control-Allow-Origin"), "http://127.0.0.1:8080");
  EXPECT_EQ(answer.raw.header("Content-Type"), "text/plain; charset=utf-8");
  ApiAnswer own = api_->call("PATCH", "/api/content/x", "", {{"Origin", "http://127.0.0.1:8080"}});
  EXPECT_EQ(own.status, 405);
  EXPECT_FALSE(own.raw.header("Access-Control-Allow-Origin"));
}

TEST_F(Middleware, LogsOneLinePerMatchedRequest) {
  ASSERT_EQ(api_->create("s", "x", "v").status, 201);
  api_->call("GET", "/api/content/x?site_id=s");
  api_->call("GET", "/api/content/missing?site_id=s");
  api_->call("DELETE", "/api/content/x?site_id=s");
  api_->call("GET", "/api/content/a%20b?site_id=s&secret=q");
  api_->call("GET", "/api/content/a%0Ab%7Fc?site_id=s");
  api_->call("HEAD", "/health");
  api_->call("GET", "/nowhere");             // the router's own answers are not logged
  api_->call("PATCH", "/api/content/x");
  api_->call("GET", "//api/content");

  static const std::regex kDuration(R"(^([0-9]+h)?([0-9]+m)?[0-9]+(\.[0-9]+)?(ns|µs|ms|s)$)");
  const std::string expected[] = {
      "POST /api/content 201 ",
      "GET /api/content/x 200 ",
      "GET /api/content/missing 404 ",
      "DELETE /api/content/x 204 ",
      "GET /api/content/a b 404 ",
      "GET /api/content/a\\x0ab\\x7fc 404 ",
      "HEAD /health 200 ",
  };
  std::vector<std::string> lines = requestLines();
  ASSERT_EQ(lines.size(), std::size(expected)) << server_->stderrText();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
    std::string duration = lines[i].substr(expected[i].size());
    EXPECT_TRUE(std::regex_match(duration, kDuration)) << duration;
  }
}

// A path made to forge a second line (CR LF, a next line, a line separator, the text of an
// escape, an invalid byte) and to flood the log (as long as the header limit allows) still gives
// one line, with its bytes escaped and all but its first 4 KiB counted.
TEST_F(Middleware, AHostilePathGivesOneShortLine) {
  const std::string forged = "x%0D%0AGET%20hero%20200%201ms%C2%85%E2%80%A8%5Cx0a%FF";
  const std::string tail(1000 * 1000, 'y');
  EXPECT_EQ(api_->call("GET", "/api/content/" + forged + tail + "?site_id=s").status, 404);

  const std::string shown = R"(/api/content/x\x0d\x0aGET hero 200 1ms\xc2\x85\xe2\x80\xa8\x5cx0a\xff)";
  const std::size_t decodedBytes = 13 + 29;  // "/api/content/" and the forged text, decoded
  const std::string expected = "GET " + shown + std::string(4096 - decodedBytes, 'y') + "...[+" +
                               std::to_string(decodedBytes + tail.size() - 4096) + " bytes] 404 ";
  // Bounded before it is parsed: the line pattern cannot take a line of megabytes.
  EXPECT_EQ(server_->stop(SIGTERM), 0);
  ASSERT_LT(server_->stderrText().size(), 16u * 1024) << server_->stderrText().substr(0, 4096);
  const std::vector<std::string> lines = requestLines();
  ASSERT_EQ(lines.size(), 1u) << server_->stderrText();
  EXPECT_EQ(lines[0].substr(0, expected.size()), expected);
  EXPECT_LT(lines[0].size(), expected.size() + 20);
}

// Stored times rendered in the zone named by TZ.
TEST(LocalTime, StoredTimesAreAnsweredInTheServersZone) {
  struct Case {
    std::string tz;
    std::int64_t seconds;
    std::string text;
  };
  const Case cases[] = {
      {"UTC", 0, "1970-01-01T00:00:00Z"},
      {"", 0, "1970-01-01T00:00:00Z"},
      {"XXX-2", 0, "1970-01-01T02:00:00+02:00"},
      {"Europe/London", 1610668800, "2021-01-15T00:00:00Z"},
      {"Europe/London", 1626307200, "2021-07-15T01:00:00+01:00"},
      {"Asia/Kolkata", 0, "1970-01-01T05:30:00+05:30"},
      {"America/New_York", 0, "1969-12-31T19:00:00-05:00"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string file = dir.file("tz.db");
    {  // a store made by the server, then given known times
      auto server = ServerProcess::startServing(file);
      ASSERT_TRUE(server->ready());
      ApiClient api(server->port());
      ASSERT_EQ(api.create("s", "t", "v").status, 201);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    std::string sql = "DROP TRIGGER update_content_updated_at; UPDATE content SET created_at = " + std::to_string(c.seconds) +
                      ", updated_at = " + std::to_string(c.seconds);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    auto server = ServerProcess::startServing(file, {{"TZ", c.tz}});
    ASSERT_TRUE(server->ready());
    ApiClient api(server->port());
    ApiAnswer read = api.call("GET", "/api/content/t?site_id=s");
    EXPECT_EQ(read.text("created_at"), c.text) << "TZ=" << c.tz;
    EXPECT_EQ(read.text("updated_at"), c.text) << "TZ=" << c.tz;
  }
}

// With CORVANE_ALLOWED_ORIGINS the deployment's origins are echoed, every other origin (and a
// request without one) gets no Access-Control-Allow-Origin, on every kind of answer, and the
// answers vary by Origin; the other CORS headers stay as they are.
TEST(AllowedOriginsServer, OnlyTheNamedOriginsAreAllowed) {
  TempDir dir;
  auto server = ServerProcess::startServing(
      dir.file("origins.db"), {{"CORVANE_ALLOWED_ORIGINS", "https://www.example.com, https://Shop.example:8443"}});
  ASSERT_TRUE(server->ready()) << server->stderrText();
  ApiClient api(server->port());
  ASSERT_EQ(api.create("s", "a", "v").status, 201);
  const struct {
    std::string origin;
    std::optional<std::string> allowed;
  } cases[] = {
      {"https://www.example.com", "https://www.example.com"},
      {"https://shop.example:8443", "https://shop.example:8443"},
      {"http://localhost:3000", std::nullopt},  // the development default no longer holds
      {"https://evil.example", std::nullopt},
      {"", std::nullopt},
  };
  // An item's answer may be compressed, so it varies by Accept-Encoding too.
  const struct {
    std::string method, target;
    int status;
    std::string vary;
  } requests[] = {
      {"GET", "/health", 200, "Origin"},
      {"GET", "/api/content/a?site_id=s", 200, "Origin, Accept-Encoding"},
      {"GET", "/api/content/missing?site_id=s", 404, "Origin"},
      {"OPTIONS", "/api/content/a", 200, "Origin"},
  };
  for (const auto& request : requests) {
    for (const auto& c : cases) {
      std::vector<std::pair<std::string, std::string>> headers;
      if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
      ApiAnswer answer = api.call(request.method, request.target, "", headers);
      const std::string what = request.method + " " + request.target + " from " + c.origin;
      EXPECT_EQ(answer.status, request.status) << what;
      EXPECT_EQ(answer.raw.header("Access-Control-Allow-Origin"), c.allowed) << what;
      EXPECT_EQ(answer.raw.header("Vary"), request.vary) << what;
      EXPECT_EQ(answer.raw.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS") << what;
      EXPECT_EQ(answer.raw.header("Access-Control-Allow-Credentials"), "true") << what;
    }
  }
}

TEST(AllowedOriginsServer, AMalformedListStopsTheStartNamingTheEntry) {
  for (const std::string list : {"https://www.example.com/", "", "www.example.com"}) {
    TempDir dir;
    ServerProcess process({.args = {"-port", std::to_string(freePort()), "-db", dir.file("x.db")},
                           .env = {{"CORVANE_ALLOWED_ORIGINS", list}},
                           .workingDir = ""});
    EXPECT_EQ(process.wait(), 1) << list;
    EXPECT_EQ(process.stdoutText(), "") << list;
    const std::string stderrText = process.stderrText();
    const std::string message = "Failed to read settings: CORVANE_ALLOWED_ORIGINS: \"" + list +
                                "\" is not an origin: want scheme://host or scheme://host:port, with the "
                                "scheme http or https and nothing after the host or port\n";
    ASSERT_GE(stderrText.size(), 20u) << list;
    EXPECT_EQ(stderrText.substr(20), message) << list;
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.db"))) << list;  // before the store is opened
  }
}

}  // namespace
}  // namespace corvane::testing

// GET /metrics end to end, on both backends: the built server's exposition reads strictly
// (support/exposition_reader.h), its request counters move by exactly the requests sent, by route
// template and never by raw path however many paths clients make up, its connection, store and
// process figures are there, CORVANE_METRICS=off leaves the route unknown, a malformed setting
// stops the start, and CORVANE_METRICS_TOKEN makes a scrape need that token.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/api_client.h"
#include "support/backends.h"
#include "support/exposition_reader.h"
#include "support/server_process.h"

namespace corvane::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The request counter has three labels, route, method and status, so a lookup has to give all
// three.
constexpr const char* kRequests = "corvane_http_requests_total";

// One scrape, read strictly; a failure of the test when it does not read.
ReadExposition scrape(HttpClient& client, const Headers& headers = {}) {
  // ASSERT macros work only in functions returning void, so a failed scrape is recorded with
  // ADD_FAILURE and the caller gets an empty exposition. The test carries on but is already marked
  // as failed. A status of 0 in the message means that no answer came.
  std::optional<HttpResponse> answer = client.request("GET", "/metrics", "", headers);
  if (!answer || answer->status != 200) {
    ADD_FAILURE() << "scrape answered " << (answer ? answer->status : 0);
    return {};
  }
  EXPECT_EQ(answer->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto read = readExposition(answer->body);
  // The reader returns either a description of the problem or the parsed exposition. The whole
  // body is printed with the problem, so that a failure can be understood from the test's output
  // alone.
  if (auto* problem = std::get_if<std::string>(&read)) {
    ADD_FAILURE() << *problem << "\n" << answer->body;
    return {};
  }
  return std::get<ReadExposition>(read);
}

MetricLabels requestLabels(const std::string& route, const std::string& method,
                           const std::string& status) {
  return {{"route", route}, {"method", method}, {"status", status}};
}

// Runs each of its tests once per backend, on a store of its own. Tests compare two scrapes where
// they can, so that what start-up already counted drops out of the sums.
class Metrics : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { store_ = std::make_unique<TestStore>(GetParam()); }

  // An empty location means the fixture's store. The reference returned stays valid when more
  // servers are started, since the vector holds pointers and only those move when it grows.
  ServerProcess& startServer(Headers env = {}, std::string location = {}) {
    servers_.push_back(ServerProcess::startServing(location.empty() ? store_->location() : location,
                                                   std::move(env)));
    // EXPECT and not ASSERT, because this function returns a reference.
    EXPECT_TRUE(servers_.back()->ready()) << servers_.back()->stderrText();
    return *servers_.back();
  }

  // Members are destroyed in reverse order, so the servers go before the store they have open.
  // Keep this one declared first.
  std::unique_ptr<TestStore> store_;
  std::vector<std::unique_ptr<ServerProcess>> servers_;
};

TEST_P(Metrics, RequestCountersMoveByExactlyTheRequestsSent) {
  ServerProcess& server = startServer();
  HttpClient scraper(server.port());
  ApiClient api(server.port());
  // A scrape does not count itself: its own request shows up only in the next one. The scrape
  // before therefore adds one request to the difference, and the scrape after adds none.
  const ReadExposition before = scrape(scraper);

  // Rows are sent in order, and the first creates the item that later rows read. The status is
  // checked on the answer and is also the status label expected. Answers the router gives itself
  // (404, 405 and the 301 for a doubled slash) count under the route "unmatched", and PATCH counts
  // as the method "other".
  const struct {
    std::string method;
    std::string target;
    std::string body;
    int times;
    int status;
    std::string route;    // the label it counts under
    std::string counted;  // its method label
  } sent[] = {
      {"POST", "/api/content", R"({"site_id":"s","id":"a","type":"text","value":"v"})", 1, 201,
       "/api/content", "POST"},
      {"GET", "/api/content/a?site_id=s", "", 7, 200, "/api/content/{id}", "GET"},
      {"HEAD", "/api/content/a?site_id=s", "", 2, 200, "/api/content/{id}", "HEAD"},
      {"GET", "/api/content/missing?site_id=s", "", 3, 404, "/api/content/{id}", "GET"},
      {"PUT", "/api/content/missing?site_id=s", R"({"value":"x"})", 1, 404, "/api/content/{id}",
       "PUT"},
      {"OPTIONS", "/api/content/a", "", 2, 200, "/api/content/{id}", "OPTIONS"},
      {"GET", "/nowhere/at/all", "", 4, 404, "unmatched", "GET"},
      {"PATCH", "/api/content", "", 2, 405, "unmatched", "other"},
      {"GET", "/api//content", "", 1, 301, "unmatched", "GET"},
  };
  for (const auto& request : sent) {
    for (int i = 0; i < request.times; ++i) {
      EXPECT_EQ(api.call(request.method, request.target, request.body).status, request.status)
          << request.method << " " << request.target;
    }
  }
  const ReadExposition after = scrape(scraper);

  // Keyed by the full label set, so that rows which share route, method and status would be added
  // together and not overwrite each other.
  std::map<MetricLabels, double> expected;
  for (const auto& request : sent) {
    expected[requestLabels(request.route, request.counted, std::to_string(request.status))] +=
        request.times;
  }
  expected[requestLabels("/metrics", "GET", "200")] += 1;  // the first scrape
  for (const auto& [labels, times] : expected) {
    // A series that is not in the first scrape yet has to read as 0 here, which makes its whole
    // value in the second scrape the difference.
    EXPECT_EQ(after.count(kRequests, labels) - before.count(kRequests, labels), times)
        << labels.at("route") << " " << labels.at("method") << " " << labels.at("status");
  }
  // Nothing else moved.
  double moved = 0;
  // Sums the change over every series of the second scrape, including those the table does not
  // name. Counters do not go down, so if the total is right and each expected series moved by its
  // own amount, no other series can have moved.
  for (const MetricSample& sample : after.family(kRequests)->samples) {
    moved += sample.value - before.count(kRequests, sample.labels);
  }
  // 24 in all: the 23 requests of the table and the first scrape.
  EXPECT_EQ(moved, 1 + 7 + 2 + 3 + 1 + 2 + 4 + 2 + 1 + 1);

  // The duration histogram of the route counts the same requests: 7 + 2 + 3 + 1 + 2.
  const MetricLabels item = {{"route", "/api/content/{id}"}};
  // The histogram is looked up by route alone, so the GET, HEAD, PUT and OPTIONS requests of an
  // item fall into one series, whatever their status. The POST went to /api/content and is not
  // among the 15.
  EXPECT_EQ(after.count("corvane_http_request_duration_seconds_count", item) -
                before.count("corvane_http_request_duration_seconds_count", item),
            15);
  EXPECT_GT(after.count("corvane_http_request_duration_seconds_sum", item), 0);
  // The router's own answers are not timed.
  EXPECT_FALSE(
      after.value("corvane_http_request_duration_seconds_count", {{"route", "unmatched"}}));
}

TEST_P(Metrics, MadeUpPathsAndMethodsAddNoSeries) {
  ServerProcess& server = startServer();
  HttpClient scraper(server.port());
  HttpClient client(server.port());
  // These three requests create the series that the loop below will count under: an item's 404, an
  // unmatched GET and an unmatched "other". Without them the series would first appear in the
  // second scrape and the comparison of the two sets would fail.
  EXPECT_EQ(client.request("GET", "/api/content/warm?site_id=s")->status, 404);
  EXPECT_EQ(client.request("GET", "/warm")->status, 404);
  EXPECT_EQ(client.request("BREW", "/warm")->status, 404);
  const ReadExposition before = scrape(scraper);

  // A fixed seed makes the same paths on every run, so a failure can be repeated.
  std::mt19937 random(20261221);
  const std::string methods[] = {"GET", "BREW", "M-SEARCH", "get", "X-" + std::to_string(random())};
  constexpr int kPaths = 10'000;
  for (int i = 0; i < kPaths; ++i) {
    const std::string segment = "p" + std::to_string(random());
    // An item's path under its route's template, or a path that no route fits.
    const std::string target = i % 2 == 0 ? "/api/content/" + segment + "?site_id=s"
                                          : "/" + segment + "/" + std::to_string(i);
    // Even turns always use GET. Odd turns walk through the whole list, because its length, 5, is
    // odd: i = 1, 3, 5, 7, 9 pick the entries 1, 3, 0, 2, 4.
    const std::string& method = i % 2 == 0 ? methods[0] : methods[i % std::size(methods)];
    std::optional<HttpResponse> answer = client.request(method, target);
    // ASSERT ends the test at the first wrong answer, where EXPECT could report thousands.
    ASSERT_TRUE(answer) << method << " " << target;
    ASSERT_EQ(answer->status, 404) << method << " " << target;
  }
  const ReadExposition after = scrape(scraper);

  // Only the label sets are compared, not their values: the counts must grow while the set of
  // series stays the same.
  std::set<MetricLabels> seriesBefore, seriesAfter;
  for (const MetricSample& sample : before.family(kRequests)->samples)
    seriesBefore.insert(sample.labels);
  for (const MetricSample& sample : after.family(kRequests)->samples)
    seriesAfter.insert(sample.labels);
  seriesBefore.insert(requestLabels("/metrics", "GET", "200"));  // the first scrape
  EXPECT_EQ(seriesAfter, seriesBefore);
  // The 5,000 even turns all land in this one series, though each asks for a random id.
  EXPECT_EQ(after.count(kRequests, requestLabels("/api/content/{id}", "GET", "404")) -
                before.count(kRequests, requestLabels("/api/content/{id}", "GET", "404")),
            kPaths / 2);
  // The 5,000 odd turns are split between the labels "GET" and "other". Adding both differences
  // checks the total without fixing how the five methods are divided.
  EXPECT_EQ(after.count(kRequests, requestLabels("unmatched", "GET", "404")) -
                before.count(kRequests, requestLabels("unmatched", "GET", "404")) +
                after.count(kRequests, requestLabels("unmatched", "other", "404")) -
                before.count(kRequests, requestLabels("unmatched", "other", "404")),
            kPaths / 2);
  // Every label value is one of the server's own: no path or method a client made up.
  const std::set<std::string> routes = {"/health",
                                        "/metrics",
                                        "/api/content",
                                        "/api/content/bulk",
                                        "/api/content/{id}",
                                        "/api/content/{id}/versions",
                                        "/api/content/{id}/rollback",
                                        "unmatched"};
  // PATCH is missing on purpose: the server counts it as "other", as the test above shows.
  const std::set<std::string> methodLabels = {"GET",    "HEAD",    "POST", "PUT",
                                              "DELETE", "OPTIONS", "other"};
  // This covers what the server has counted since its start, not just the loop. A known route that
  // has no series yet is no failure, since only membership is checked.
  for (const MetricLabels& labels : seriesAfter) {
    EXPECT_TRUE(routes.contains(labels.at("route"))) << labels.at("route");
    EXPECT_TRUE(methodLabels.contains(labels.at("method"))) << labels.at("method");
  }
  for (const MetricSample& sample :
       after.family("corvane_http_request_duration_seconds")->samples) {
    EXPECT_TRUE(routes.contains(sample.labels.at("route"))) << sample.labels.at("route");
  }
}

TEST_P(Metrics, ReportsConnectionsTheStoreAndTheProcess) {
  ServerProcess& server = startServer();
  ApiClient api(server.port());
  EXPECT_EQ(api.create("s", "a", "v").status, 201);
  EXPECT_EQ(api.create("s", "b", "v").status, 201);
  // The clients are kept until the test ends so that their connections stay open. Each sends one
  // request first, which proves that the server has accepted its connection.
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<HttpClient>(server.port()));
    EXPECT_EQ(idle.back()->request("GET", "/health")->status, 200);
  }
  HttpClient scraper(server.port());
  // Taken after the creates, so the differences below cover just the three reads and the one
  // update that follow.
  const ReadExposition before = scrape(scraper);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(api.call("GET", "/api/content/a?site_id=s").status, 200);
  EXPECT_EQ(api.update("s", "b", "w").status, 200);
  const ReadExposition read = scrape(scraper);

  EXPECT_EQ(read.families.front().name, "corvane_build_info");
  ASSERT_EQ(read.families.front().samples.size(), 1u);
  EXPECT_EQ(read.families.front().samples[0].value, 1);
  // The build's figure is a constant 1, and the information is in its version label, which must be
  // three numbers with dots between them.
  EXPECT_TRUE(std::regex_match(read.families.front().samples[0].labels.at("version"),
                               std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));

  // The scraper, the three idle ones and the API's: the scraper's request is the one in flight.
  EXPECT_GE(read.count("corvane_http_connections_open"), 5);
  EXPECT_GE(read.count("corvane_http_connections_in_flight"), 1);
  // At least the three idle connections are open without a request, so the number in flight must
  // stay three or more below the number open.
  EXPECT_LE(read.count("corvane_http_connections_in_flight"),
            read.count("corvane_http_connections_open") - 3);

  // std::time drops the fraction of a second, so a process started at 100.9 can be compared with a
  // now of 100. The extra second in the upper bound allows for that.
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_GT(read.count("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(read.count("process_virtual_memory_bytes"),
            read.count("process_resident_memory_bytes"));
  // The five connections held by this test already take five descriptors in the server.
  EXPECT_GE(read.count("process_open_fds"), 5);
  EXPECT_GE(read.count("process_max_fds"), read.count("process_open_fds"));
  EXPECT_GE(read.count("process_threads"), 3);
  EXPECT_GT(read.count("process_start_time_seconds"), now - 120);
  EXPECT_LE(read.count("process_start_time_seconds"), now + 1);
  EXPECT_TRUE(read.family("process_cpu_seconds_total"));

  // The change between the two scrapes, for metrics looked up without labels.
  const auto moved = [&](std::string_view name) { return read.count(name) - before.count(name); };
  if (GetParam() == Backend::kSQLite) {
    // The three reads of an item the create's commit left unkept: one miss, then two hits.
    EXPECT_EQ(moved("corvane_sqlite_answer_cache_misses_total"), 1);
    EXPECT_EQ(moved("corvane_sqlite_answer_cache_hits_total"), 2);
    EXPECT_GT(read.count("corvane_sqlite_answer_cache_bytes"), 0);
    // The update was answered before the scrape, so nothing should be waiting.
    EXPECT_EQ(read.count("corvane_sqlite_write_queue_depth"), 0);
    // One write alone in its commit.
    EXPECT_EQ(moved("corvane_sqlite_writes_per_commit_count"), 1);
    // In this histogram the count is the number of commits and the sum is the number of writes in
    // them, so 1 and 1 mean one commit with one write.
    EXPECT_EQ(moved("corvane_sqlite_writes_per_commit_sum"), 1);
    EXPECT_EQ(moved("corvane_sqlite_commit_duration_seconds_count"), 1);
    EXPECT_GT(moved("corvane_sqlite_commit_duration_seconds_sum"), 0);
    EXPECT_FALSE(read.family("corvane_sqlite_wal_bytes"));  // not in WAL mode
    EXPECT_FALSE(read.family("corvane_postgresql_pool_open_connections"));
  } else {
    EXPECT_GE(read.count("corvane_postgresql_pool_open_connections"), 1);
    EXPECT_GE(read.count("corvane_postgresql_pool_open_connections"),
              read.count("corvane_postgresql_pool_idle_connections"));
    EXPECT_EQ(read.count("corvane_postgresql_pool_waiting_callers"), 0);
    // Asking for the value and not the count makes the series itself necessary: a missing one does
    // not equal 0.
    EXPECT_EQ(read.value("corvane_postgresql_pool_connect_failures_total"), 0);
    EXPECT_FALSE(read.family("corvane_sqlite_write_queue_depth"));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Metrics, ::testing::ValuesIn(availableBackends()),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           // Puts the backend's name in the test's name in place of an index.
                           return backendName(param.param);
                         });

TEST(SQLiteMetrics, InWALModeTheLogsSizeIsReportedAndAnswersAreKept) {
  TempDir dir;
  std::unique_ptr<ServerProcess> server =
      ServerProcess::startServing(dir.file("wal.db") + "?_journal_mode=WAL");
  ASSERT_TRUE(server->ready()) << server->stderrText();
  ApiClient api(server->port());
  // The value is large enough that the log and the kept answer must each pass 10,000 bytes if they
  // hold it.
  EXPECT_EQ(api.create("s", "a", std::string(10000, 'v')).status, 201);
  // The first read misses and the second is the one hit expected below. The server is new, so
  // totals can be checked without an earlier scrape.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(api.call("GET", "/api/content/a?site_id=s").status, 200);
  HttpClient scraper(server->port());
  const ReadExposition read = scrape(scraper);
  EXPECT_GT(read.count("corvane_sqlite_wal_bytes"), 10000);
  EXPECT_EQ(read.count("corvane_sqlite_answer_cache_hits_total"), 1);
  EXPECT_GT(read.count("corvane_sqlite_answer_cache_bytes"), 10000);
  EXPECT_TRUE(read.family("corvane_sqlite_write_queue_depth"));
}

TEST(MetricsSettings, OffLeavesTheRouteAsUnknownAsAnyOther) {
  TempDir dir;
  std::unique_ptr<ServerProcess> server =
      ServerProcess::startServing(dir.file("x.db"), {{"CORVANE_METRICS", "off"}});
  ASSERT_TRUE(server->ready()) << server->stderrText();
  HttpClient client(server->port());
  std::optional<HttpResponse> metrics = client.request("GET", "/metrics");
  // A path that surely has no route serves as the model: the answer for /metrics must match it in
  // status, body and headers, so that a client cannot tell the two apart.
  std::optional<HttpResponse> unknown = client.request("GET", "/metricz");
  ASSERT_TRUE(metrics && unknown);
  EXPECT_EQ(metrics->status, 404);
  EXPECT_EQ(metrics->body, unknown->body);
  // The two answers may fall in different seconds, so Date is left out of the comparison.
  auto withoutDate = [](std::vector<std::pair<std::string, std::string>> headers) {
    std::erase_if(headers, [](const auto& field) { return field.first == "Date"; });
    return headers;
  };
  EXPECT_EQ(withoutDate(metrics->headers), withoutDate(unknown->headers));

  std::unique_ptr<ServerProcess> on =
      ServerProcess::startServing(dir.file("y.db"), {{"CORVANE_METRICS", "on"}});
  ASSERT_TRUE(on->ready()) << on->stderrText();
  HttpClient onClient(on->port());
  EXPECT_EQ(onClient.request("GET", "/metrics")->status, 200);
}

TEST(MetricsSettings, AMalformedSettingStopsTheStartNamingIt) {
  // Only the exact lower-case words are accepted. An empty value is an error too and does not
  // count as unset.
  const struct {
    const char* name;
    const char* value;
    const char* message;
  } cases[] = {
      {"CORVANE_METRICS", "", "CORVANE_METRICS: \"\" is neither on nor off"},
      {"CORVANE_METRICS", "1", "CORVANE_METRICS: \"1\" is neither on nor off"},
      {"CORVANE_METRICS", "ON", "CORVANE_METRICS: \"ON\" is neither on nor off"},
      {"CORVANE_METRICS_TOKEN", "", "CORVANE_METRICS_TOKEN: the token's name is empty"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ServerProcess process({.args = {"-port", std::to_string(freePort()), "-db", dir.file("x.db")},
                           .env = {{c.name, c.value}},
                           .workingDir = ""});
    // The process is expected to end by itself with status 1, so the test waits for its exit and
    // not for it to become ready.
    EXPECT_EQ(process.wait(), 1) << c.message;
    EXPECT_EQ(process.stdoutText(), "") << c.message;
    const std::string err = process.stderrText();
    // substr throws when it starts past the end, so the length is checked first. The date and time
    // with their spaces, as in "2000/01/01 00:00:00 ", take 20 characters.
    ASSERT_GE(err.size(), 20u) << c.message;
    // After the log line's date and time.
    EXPECT_EQ(err.substr(20), std::string("Failed to read settings: ") + c.message + "\n");
  }
}

class MetricsAccess : public ::testing::Test {
 protected:
  // The admin command writes to the same store that the servers open. It prints the secret and a
  // line end, and the last character is cut off to leave the bare secret.
  std::string makeToken(const std::string& name) {
    Finished made =
        runAdmin({"-db", store_.location(), "token", "create", "--name", name, "--site", "*"});
    EXPECT_EQ(made.status, 0) << made.err;
    return made.out.substr(0, made.out.size() - 1);
  }
  // Waits up to 2 s for `done`.
  static bool within2s(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      if (done()) return true;
    }
    return done();
  }
  // An empty secret sends no Authorization header at all. The result is 0 when no answer came,
  // which no expected status equals.
  static int scrapeStatus(HttpClient& client, const std::string& secret) {
    Headers headers;
    if (!secret.empty()) headers.emplace_back("Authorization", "Bearer " + secret);
    std::optional<HttpResponse> answer = client.request("GET", "/metrics", "", headers);
    return answer ? answer->status : 0;
  }

  TestStore store_{Backend::kSQLite};
};

TEST_F(MetricsAccess, WithAccessControlOnAScrapeStaysOpenUnlessATokenIsNamed) {
  // Having a token in the store is what turns access control on, so this one is made before the
  // first server starts.
  const std::string editor = makeToken("editor");
  std::unique_ptr<ServerProcess> open = ServerProcess::startServing(store_.location());
  ASSERT_TRUE(open->ready()) << open->stderrText();
  HttpClient openClient(open->port());
  EXPECT_EQ(openClient.request("POST", "/api/content", "{}")->status, 401);  // access control on
  EXPECT_EQ(scrapeStatus(openClient, ""), 200);

  const std::string scraperSecret = makeToken("scraper");
  std::unique_ptr<ServerProcess> named =
      ServerProcess::startServing(store_.location(), {{"CORVANE_METRICS_TOKEN", "scraper"}});
  ASSERT_TRUE(named->ready()) << named->stderrText();
  HttpClient client(named->port());
  // Sent directly and not through scrapeStatus, because the challenge header and the body are
  // checked as well.
  std::optional<HttpResponse> refused = client.request("GET", "/metrics");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->header("WWW-Authenticate"), "Bearer realm=\"corvane\"");
  EXPECT_EQ(refused->body, "Authentication required\n");
  // The editor's token is in force but has the wrong name. It gets the same 401 as a secret that
  // was never issued.
  EXPECT_EQ(scrapeStatus(client, editor), 401);
  EXPECT_EQ(scrapeStatus(client, "cvt_" + std::string(43, 'A')), 401);
  EXPECT_EQ(scrapeStatus(client, scraperSecret), 200);
  EXPECT_TRUE(std::holds_alternative<ReadExposition>(readExposition(
      client.request("GET", "/metrics", "", {{"Authorization", "Bearer " + scraperSecret}})
          ->body)));

  // Revoked, the name is in force no more: every scrape is refused.
  Finished listed = runAdmin({"-db", store_.location(), "token", "list"});
  std::smatch row;
  // Finds the token's number, the second group, which the revoke command needs. The match must
  // begin at a line start and have a tab after the name, so a longer name that begins with
  // "scraper" would not fit.
  ASSERT_TRUE(std::regex_search(listed.out, row, std::regex("(^|\n)([0-9]+)\tscraper\t")));
  Finished revoked = runAdmin({"-db", store_.location(), "token", "revoke", row[2].str()});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  // The server keeps running during the revocation and may take a moment to notice it, so the
  // refusal is awaited and not expected at once.
  EXPECT_TRUE(within2s([&] { return scrapeStatus(client, scraperSecret) == 401; }));
  // Losing the named token does not open the route again, nor does it let other valid tokens in.
  EXPECT_EQ(scrapeStatus(client, editor), 401);
}

TEST_F(MetricsAccess, ANamedTokenThatIsNotInForceClosesTheRouteEvenWithoutAccessControl) {
  // A separate database without tokens. The fixture's own store is not used here.
  TempDir dir;
  std::unique_ptr<ServerProcess> server =
      ServerProcess::startServing(dir.file("x.db"), {{"CORVANE_METRICS_TOKEN", "nobody"}});
  ASSERT_TRUE(server->ready()) << server->stderrText();
  HttpClient client(server->port());
  EXPECT_EQ(
      client
          .request("POST", "/api/content", R"({"site_id":"s","id":"a","type":"text","value":"v"})")
          ->status,
      201);  // no token in force: access control off
  EXPECT_EQ(scrapeStatus(client, ""), 401);
}

}  // namespace
}  // namespace corvane::testing

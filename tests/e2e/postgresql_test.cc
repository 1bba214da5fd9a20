// The server end to end on PostgreSQL: the password of the location in no output, the fatal lines
// of a malformed location and of an unreachable server, out-of-range version ids and history
// limits, a second start, and the database server going away and coming back under load. The
// content suite itself runs on PostgreSQL too (content_api_test.cc).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/api_client.h"
#include "support/backends.h"
#include "support/server_process.h"

extern char** environ;

namespace corvane::testing {
namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The password of a postgres://user:password@host URL.
std::string passwordOf(const std::string& url) {
  const std::size_t colon = url.find(':', url.find("://") + 3);
  return url.substr(colon + 1, url.find('@') - colon - 1);
}

// A dated logger line: "YYYY/MM/DD HH:MM:SS " and the message.
::testing::AssertionResult isLogLine(const std::string& text, const std::string& message) {
  static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  if (!std::regex_search(text, kStamp)) return ::testing::AssertionFailure() << "no date: " << text;
  if (text.substr(20) != message + "\n")
    return ::testing::AssertionFailure() << "got: " << text.substr(20);
  return ::testing::AssertionSuccess();
}

// The server's whole output and every answer, for the search of a secret.
struct Outputs {
  std::mutex mu;
  std::string text;
  void add(const std::string& more) {
    std::lock_guard<std::mutex> lock(mu);
    text += more;
  }
};

class PostgresServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (postgresTestURL().empty())
      GTEST_SKIP() << "no PostgreSQL test server (scripts/services/postgres.sh)";
    store_ = std::make_unique<TestStore>(Backend::kPostgreSQL);
  }

  std::unique_ptr<ServerProcess> start() {
    auto server = ServerProcess::startServing(store_->location());
    EXPECT_TRUE(server->ready()) << server->stderrText();
    return server;
  }

  std::string target(std::string_view path, std::string_view query = "") {
    std::string text = "/api/content" + std::string(path) + "?site_id=s";
    if (!query.empty()) text.append("&").append(query);
    return text;
  }

  std::unique_ptr<TestStore> store_;
};

TEST_F(PostgresServer, ThePasswordAppearsInNoOutput) {
  const std::string password = passwordOf(store_->location());
  ASSERT_GE(password.size(), 8u);
  auto server = start();
  ASSERT_TRUE(server->ready());
  ApiClient api(server->port());
  Outputs seen;
  auto call = [&](std::string_view method, const std::string& path, std::string_view body = {}) {
    ApiAnswer answer = api.call(method, path, body);
    seen.add(answer.body);
    return answer;
  };
  EXPECT_EQ(call("POST", target(""), R"({"id":"a","value":"v","type":"text"})").status, 201);
  EXPECT_EQ(call("POST", target(""), R"({"id":"a","value":"v","type":"text"})").status, 500);
  EXPECT_EQ(call("PUT", target("/a"), R"({"value":"w","type":"html"})").status, 500);
  ApiAnswer refused = call("GET", target("/a/versions", "limit=-1"));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "Database error: pq: LIMIT must not be negative\n");
  EXPECT_EQ(server->stop(SIGTERM), 0);

  const std::string out = server->stdoutText();
  std::string masked = store_->location();
  masked.replace(masked.find(password), password.size(), "xxxxx");
  EXPECT_NE(out.find("📁 Database: " + masked + "\n"), std::string::npos) << out;
  for (const std::string& text : {out, server->stderrText(), seen.text}) {
    EXPECT_EQ(text.find(password), std::string::npos) << text;
  }
}

// Statements prepared under names (the default) or sent unnamed (CORVANE_PG_PREPARED=off, for a
// pooler in transaction mode) give the same answers, errors included; any other value stops the
// start.
TEST_F(PostgresServer, PreparedStatementsOnOrOffGiveTheSameAnswers) {
  std::vector<std::string> seen[2];
  for (const int off : {0, 1}) {
    TestStore store(Backend::kPostgreSQL);
    auto server =
        ServerProcess::startServing(store.location(), {{"CORVANE_PG_PREPARED", off ? "off" : "on"}});
    ASSERT_TRUE(server->ready()) << server->stderrText();
    ApiClient api(server->port());
    // The status and what was read, without the times, which move from one server to the next.
    const auto record = [&](const ApiAnswer& answer) {
      std::string shown = answer.body;
      if (answer.json.is_object() && answer.json.as_object().contains("value")) {
        shown = answer.text("value");
      } else if (answer.json.is_object() && answer.json.as_object().contains("content")) {
        shown.clear();
        for (const auto& item : answer.list("content")) {
          shown += std::string(item.at("id").as_string()) + "=" +
                   std::string(item.at("value").as_string()) + ";";
        }
      }
      seen[off].push_back(std::to_string(answer.status) + " " + shown);
    };
    for (int round = 0; round < 3; ++round) {  // the later rounds run what the first prepared
      const std::string id = "a" + std::to_string(round);
      record(api.call("POST", target(""), R"({"id":")" + id + R"(","value":"v","type":"text"})"));
      record(api.call("GET", target("/" + id)));
      record(api.update("s", id, "w" + std::to_string(round)));
      record(api.call("PUT", target("/" + id), R"({"value":"x","type":"html"})"));
      record(api.call("GET", target("/" + id + "/versions", "limit=-1")));
      record(api.call("GET", target("/bulk", "ids=a0," + id)));
      record(api.call("DELETE", target("/" + id)));
      record(api.call("GET", target("/" + id)));
    }
  }
  EXPECT_EQ(seen[0], seen[1]);

  ServerProcess refused({.args = {"-port", std::to_string(freePort()), "-db", store_->location()},
                         .env = {{"CORVANE_PG_PREPARED", "yes"}},
                         .workingDir = ""});
  EXPECT_EQ(refused.wait(), 1);
  EXPECT_NE(refused.stderrText().find(
                "Failed to read settings: CORVANE_PG_PREPARED: \"yes\" is neither on nor off\n"),
            std::string::npos)
      << refused.stderrText();
}

TEST_F(PostgresServer, AMalformedLocationIsFatalWithItsPasswordMasked) {
  struct Case {
    std::string location, shown, reason;
  };
  const std::vector<Case> cases = {
      {"postgres://corvane:s3cretpw@h:5432/db?sslmode",
       "postgres://corvane:xxxxx@h:5432/db?sslmode",
       "missing key/value separator \"=\" in URI query parameter: \"...\""},
      {"postgres://corvane:s3cret%zzpw@h/db", "postgres://corvane:xxxxx@h/db",
       "invalid percent-encoded token: \"...\""},
      {"x postgres://h password=s3cretpw", "x postgres://h password=xxxxx",
       "missing \"=\" after \"...\" in connection info string"},
  };
  for (const Case& c : cases) {
    ServerProcess process({.args = {"-port", std::to_string(freePort()), "-db", c.location},
                           .env = {},
                           .workingDir = ""});
    EXPECT_EQ(process.wait(), 1) << c.location;
    EXPECT_EQ(process.stdoutText(), "");
    EXPECT_TRUE(isLogLine(process.stderrText(),
                          "Failed to initialize database: failed to open database: "
                          "cannot parse \"" +
                              c.shown + "\": " + c.reason));
    EXPECT_EQ(process.stderrText().find("s3cret"), std::string::npos) << process.stderrText();
  }
}

TEST_F(PostgresServer, AnUnreachableServerIsFatalBeforeListening) {
  const std::string port = std::to_string(freePort());
  ServerProcess process({.args = {"-port", std::to_string(freePort()), "-db",
                                  "postgres://corvane:s3cretpw@127.0.0.1:" + port + "/db"},
                         .env = {},
                         .workingDir = ""});
  EXPECT_EQ(process.wait(), 1);
  EXPECT_EQ(process.stdoutText(), "");  // no banner: it stopped before
  EXPECT_TRUE(
      isLogLine(process.stderrText(),
                "Failed to initialize database: failed to ping database: connection to server at "
                "\"127.0.0.1\", port " +
                    port +
                    " failed: Connection refused Is the server running on "
                    "that host and accepting TCP/IP connections?"));
}

// A version id or limit outside the 32-bit range must never be cut down to one inside it: 2^32+1
// would become 1 and roll back to (or list) the wrong versions.
TEST_F(PostgresServer, OutOfRangeIdsAndLimitsNeverNameOtherRows) {
  auto server = start();
  ASSERT_TRUE(server->ready());
  ApiClient api(server->port());
  ASSERT_EQ(api.create("s", "a", "v0").status, 201);
  for (const char* value : {"v1", "v2", "v3"}) ASSERT_EQ(api.update("s", "a", value).status, 200);

  for (const std::string id : {"4294967297", "-4294967295", "2147483648", "-2147483649"}) {
    ApiAnswer answer = api.call("POST", target("/a/rollback"), "{\"version_id\":" + id + "}");
    EXPECT_EQ(answer.status, 404) << id;
    EXPECT_EQ(answer.body, "Version not found\n") << id;
  }
  EXPECT_EQ(api.call("GET", target("/a")).text("value"), "v3");
  EXPECT_EQ(api.versions("s", "a").list("versions").size(), 3u);  // no rollback saved a version

  struct Case {
    std::string limit;
    int status;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"4294967297", 200, 3}, {"2147483648", 200, 3},  {"2147483647", 200, 3},
      {"1", 200, 1},          {"-4294967297", 500, 0}, {"-1", 500, 0},
  };
  for (const Case& c : cases) {
    ApiAnswer answer = api.versions("s", "a", c.limit);
    ASSERT_EQ(answer.status, c.status) << c.limit << ": " << answer.body;
    if (c.status == 200) {
      EXPECT_EQ(answer.list("versions").size(), c.count) << c.limit;
    } else {
      EXPECT_EQ(answer.body, "Database error: pq: LIMIT must not be negative\n") << c.limit;
    }
  }
}

TEST_F(PostgresServer, ALaterStartKeepsTheDataAndPrintsNoNotices) {
  {
    auto first = start();
    ASSERT_TRUE(first->ready());
    ASSERT_EQ(ApiClient(first->port()).create("s", "a", "kept").status, 201);
    EXPECT_EQ(first->stop(SIGTERM), 0);
  }
  auto second = start();
  ASSERT_TRUE(second->ready());
  ApiClient api(second->port());
  EXPECT_EQ(api.call("GET", target("/a")).text("value"), "kept");
  ApiAnswer updated = api.update("s", "a", "new");
  ASSERT_EQ(updated.status, 200);
  EXPECT_EQ(api.call("GET", target("/a")).body, updated.body);  // the trigger's updated_at answered
  // Creating what exists raises the server's notices; they go nowhere, so the only lines are
  // those of the readiness probes and of the requests.
  EXPECT_EQ(second->stop(SIGTERM), 0);
  static const std::regex kRequestLines(
      R"(((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (GET /health|GET /api/content/a|PUT /api/content/a) 200 [^\n]+)\n)+)");
  EXPECT_TRUE(std::regex_match(second->stderrText(), kRequestLines)) << second->stderrText();
}

// Regression: servers started at the same moment on one new database each ran the schema
// set-up, and all but one died on the others' catalog changes ("tuple concurrently updated").
TEST_F(PostgresServer, ServersStartingTogetherOnOneDatabaseAllComeUp) {
  for (int round = 0; round < 2; ++round) {  // a new database, then an existing one
    std::vector<std::unique_ptr<ServerProcess>> servers;
    for (int i = 0; i < 4; ++i) {
      int port = freePort();
      servers.push_back(std::make_unique<ServerProcess>(ServerProcess::Options{
          .args = {"-port", std::to_string(port), "-db", store_->location()}, .env = {}, .workingDir = ""}));
    }
    for (auto& server : servers) {
      EXPECT_TRUE(server->waitReady(server->port())) << "round " << round << ": " << server->stderrText();
    }
  }
}

// A PostgreSQL server of this test's own (started with the test command's service script), so
// that stopping it disturbs no other test.
class OwnPostgres {
 public:
  OwnPostgres() {
    script_ = environment("CORVANE_TEST_POSTGRES_SERVICE");
    if (script_.empty()) return;
    const std::string exports = run("start");
    static const std::regex kExport(R"(export (\w+)=(\S*)\n)");
    for (std::sregex_iterator it(exports.begin(), exports.end(), kExport), end; it != end; ++it) {
      settings_[(*it)[1]] = (*it)[2];
    }
  }
  ~OwnPostgres() {
    if (!script_.empty()) run("stop");
  }
  OwnPostgres(const OwnPostgres&) = delete;
  OwnPostgres& operator=(const OwnPostgres&) = delete;

  std::string url() const {
    auto found = settings_.find("CORVANE_TEST_POSTGRES_URL");
    return found == settings_.end() ? "" : found->second;
  }
  // Stops the server (fast: every connection is cut) or starts it again on its port.
  bool down() { return status("down") == 0; }
  bool up() { return status("up") == 0; }
  // What the script wrote to standard error, for a failure message.
  std::string log() const {
    std::ifstream in(dir_.file("stderr"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  // Runs the script with command on this server's directory; its standard output.
  std::string run(const std::string& command) {
    status(command);
    std::ifstream in(dir_.file("stdout"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  int status(const std::string& command) {
    std::string state = dir_.file("state");
    std::vector<std::string> args = {script_, command, state};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, dir_.file("stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, dir_.file("stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, script_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

  TempDir dir_;
  std::string script_;
  std::map<std::string, std::string> settings_;
};

class PostgresOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (environment("CORVANE_TEST_POSTGRES_SERVICE").empty()) {
      GTEST_SKIP() << "no PostgreSQL service script (scripts/services/postgres.sh)";
    }
    postgres_ = std::make_unique<OwnPostgres>();
    ASSERT_FALSE(postgres_->url().empty()) << "the service script did not start a server";
    server_ = ServerProcess::startServing(postgres_->url());
    ASSERT_TRUE(server_->ready()) << server_->stderrText();
  }

  void TearDown() override {
    server_.reset();
    postgres_.reset();
  }

  std::unique_ptr<OwnPostgres> postgres_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(PostgresOutage, AfterARestartEveryRequestSucceedsAgain) {
  ApiClient api(server_->port());
  ASSERT_EQ(api.create("s", "a", "v").status, 201);
  {
    // Two connections at once, so that the pool keeps two idle ones across the restart.
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
      readers.emplace_back([port = server_->port()] {
        ApiClient client(port);
        for (int n = 0; n < 20; ++n) client.call("GET", "/api/content/a?site_id=s");
      });
    }
    for (auto& reader : readers) reader.join();
  }
  ASSERT_TRUE(postgres_->down()) << postgres_->log();
  ASSERT_TRUE(postgres_->up()) << postgres_->log();
  for (int i = 0; i < 10; ++i) {
    ApiAnswer read = api.call("GET", "/api/content/a?site_id=s");
    EXPECT_EQ(read.status, 200) << "request " << i << " after the restart: " << read.body;
  }
  EXPECT_EQ(api.update("s", "a", "w").status, 200);
  EXPECT_TRUE(server_->running());
}

TEST_F(PostgresOutage, RequestsDuringAnOutageFailAndEveryOneAfterItSucceeds) {
  ApiClient api(server_->port());
  ASSERT_EQ(api.create("s", "hot", "v").status, 201);
  constexpr int kClients = 4;
  constexpr int kMaxRequestsEach = 3000;
  enum Phase { kBefore, kOutage, kAfter };
  std::atomic<int> phase{kBefore};
  std::atomic<bool> stop{false};
  std::atomic<int> answered[kClients][3] = {};  // per client and phase
  struct Answer {
    int phase, status;
    std::string body;
  };
  std::vector<Answer> answers[kClients];
  Outputs seen;
  std::vector<std::jthread> clients;
  // Declared after the clients, so that on every way out it stops them before they are joined.
  struct StopOnExit {
    std::atomic<bool>& stop;
    ~StopOnExit() { stop = true; }
  } stopOnExit{stop};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      ApiClient client(server_->port());
      for (int n = 0; n < kMaxRequestsEach && !stop; ++n) {
        const int started = phase;
        ApiAnswer answer =
            n % 2 == 0
                ? client.call("GET", "/api/content/hot?site_id=s")
                : client.update("s", "hot", "c" + std::to_string(c) + "-" + std::to_string(n));
        // A request that was still under way when the phase changed overlapped the outage.
        const int overlapped = phase == started ? started : kOutage;
        answers[c].push_back({overlapped, answer.status, answer.body});
        seen.add(answer.body);
        ++answered[c][overlapped];
      }
    });
  }
  // Waits (boundedly) until every client has had 20 answers to requests begun in phase p.
  auto waitForAnswers = [&](int p) {
    auto done = [&] {
      for (const auto& counts : answered) {
        if (counts[p] < 20) return false;
      }
      return true;
    };
    for (int spins = 0; spins < 3000 && !done(); ++spins) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  waitForAnswers(kBefore);
  phase = kOutage;
  ASSERT_TRUE(postgres_->down()) << postgres_->log();
  std::vector<ApiAnswer> duringOutage;
  for (int i = 0; i < 5; ++i) duringOutage.push_back(api.call("GET", "/api/content/hot?site_id=s"));
  ASSERT_TRUE(postgres_->up()) << postgres_->log();
  phase = kAfter;
  waitForAnswers(kAfter);
  stop = true;
  clients.clear();  // joins them

  for (const ApiAnswer& answer : duringOutage) {
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body.rfind("Database error: ", 0), 0u) << answer.body;
    seen.add(answer.body);
  }
  for (int c = 0; c < kClients; ++c) {
    EXPECT_GE(answered[c][kAfter].load(), 20) << "client " << c;
    for (const Answer& answer : answers[c]) {
      if (answer.phase == kOutage) {
        EXPECT_TRUE(answer.status == 200 || answer.status == 500)
            << answer.status << " " << answer.body;
      } else {
        EXPECT_EQ(answer.status, 200)
            << "client " << c << (answer.phase == kAfter ? " after" : " before")
            << " the outage: " << answer.body;
      }
    }
  }
  EXPECT_TRUE(server_->running());
  EXPECT_EQ(server_->stop(SIGTERM), 0);
  const std::string password = passwordOf(postgres_->url());
  for (const std::string& text : {server_->stdoutText(), server_->stderrText(), seen.text}) {
    EXPECT_EQ(text.find(password), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::testing

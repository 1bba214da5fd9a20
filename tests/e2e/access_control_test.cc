// Access control end to end, on both backends: tokens made, listed and revoked with the built
// corvane-admin, and the built server that follows them on a real store: who may write, read and
// what is recorded as the editor, in which order the checks answer, how soon a change of the
// tokens reaches running servers, and that no secret ever shows.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "access/secret.h"
#include "db/database.h"
#include "support/api_client.h"
#include "support/backends.h"
#include "support/server_process.h"

namespace corvane::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers bearer(const std::string& secret) { return {{"Authorization", "Bearer " + secret}}; }

// A secret of the right form that no store holds.
const std::string kUnknownSecret = "cvt_" + std::string(43, 'A');

// Every row of the access token table, as text, read straight from the store.
std::vector<std::string> tokenTable(const std::string& location) {
  auto database = db::NewDatabase(location);
  if (!database) return {"error: " + database.error().message()};
  return (*database)->visit([](auto& store) {
    std::vector<std::string> lines;
    auto rows = store.pool().QueryContext(
        "SELECT id, name, sites, read_only, created_by, revoked_at, secret_sha256 "
        "FROM access_tokens ORDER BY id",
        {});
    if (!rows) return std::vector<std::string>{"error: " + rows.error().message()};
    for (auto more = rows->next(); more.ok() && *more; more = rows->next()) {
      std::int64_t id = 0, readOnly = 0, revokedAt = 0;
      std::string name, sites, createdBy, hash;
      if (!rows->scan(id, name, sites, readOnly, createdBy, revokedAt, hash).ok()) break;
      lines.push_back(std::to_string(id) + "|" + name + "|" + sites + "|" +
                      std::to_string(readOnly) + "|" + createdBy + "|" +
                      (revokedAt != 0 ? "revoked" : "in force") + "|" + hash);
    }
    return lines;
  });
}

class AccessControl : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { store_ = std::make_unique<TestStore>(GetParam()); }

  // Every server of the test must not have shown any secret it was given.
  void TearDown() override {
    for (const auto& server : servers_) {
      const std::string output = server->stdoutText() + server->stderrText();
      for (const std::string& secret : secrets_) {
        EXPECT_EQ(output.find(secret), std::string::npos) << "a secret in the server's output";
      }
      EXPECT_EQ(output.find("cvt_"), std::string::npos) << output;
    }
  }

  ServerProcess& startServer(Headers env = {}) {
    servers_.push_back(ServerProcess::startServing(store_->location(), std::move(env)));
    EXPECT_TRUE(servers_.back()->ready()) << servers_.back()->stderrText();
    return *servers_.back();
  }

  Finished admin(std::vector<std::string> args) {
    args.insert(args.begin(), {"-db", store_->location()});
    return runAdmin(std::move(args));
  }

  // Makes a token and returns its secret.
  std::string makeToken(const std::string& name, const std::vector<std::string>& sites,
                        bool readOnly = false) {
    std::vector<std::string> args = {"token", "create", "--name", name};
    for (const std::string& site : sites) args.insert(args.end(), {"--site", site});
    if (readOnly) args.push_back("--read-only");
    Finished made = admin(args);
    EXPECT_EQ(made.status, 0) << made.err;
    static const std::regex kSecret("cvt_[A-Za-z0-9_-]{43}\n");
    EXPECT_TRUE(std::regex_match(made.out, kSecret)) << made.out;
    std::string secret = made.out.substr(0, made.out.size() - 1);
    secrets_.push_back(secret);
    return secret;
  }

  // The id of the token named `name`, as `token list` shows it.
  std::string idOf(const std::string& name) {
    Finished listed = admin({"token", "list"});
    std::smatch match;
    const std::regex row("(^|\n)([0-9]+)\t" + name + "\t");
    return std::regex_search(listed.out, match, row) ? match[2].str() : "";
  }

  // Waits, at most `limit`, until `done` holds; how long that took, or nullopt.
  static std::optional<std::chrono::milliseconds> within(std::chrono::milliseconds limit,
                                                         const std::function<bool()>& done) {
    const auto start = std::chrono::steady_clock::now();
    while (true) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      if (done()) return waited;
      if (waited > limit) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Until the server asks for a token on writes and knows every one of `secrets`: a read with it
  // is not refused with 401.
  bool awaitTokens(ServerProcess& server, const std::vector<std::string>& secrets) {
    ApiClient api(server.port());
    const auto known = [&] {
      if (api.call("POST", "/api/content?site_id=probe", "{").status != 401) return false;
      for (const std::string& secret : secrets) {
        if (api.call("GET", "/api/content?site_id=probe", "", bearer(secret)).status == 401)
          return false;
      }
      return true;
    };
    return within(std::chrono::seconds(2), known).has_value();
  }

  std::unique_ptr<TestStore> store_;
  std::vector<std::unique_ptr<ServerProcess>> servers_;
  std::vector<std::string> secrets_;
};

TEST_P(AccessControl, TheAdminProgramMakesListsAndRevokesTokensKeepingOnlyTheirHash) {
  const std::string alice = makeToken("alice", {"www", "blog"});
  const std::string reader = makeToken("reader", {"*"}, true);
  EXPECT_NE(alice, reader);

  const std::vector<std::string> table = tokenTable(store_->location());
  ASSERT_EQ(table.size(), 2u) << (table.empty() ? "" : table[0]);
  const std::regex aliceRow("1\\|alice\\|www\nblog\\|0\\|[^|]+\\|in force\\|" +
                            access::secretSHA256(alice));
  EXPECT_TRUE(std::regex_match(table[0], aliceRow)) << table[0];
  EXPECT_NE(table[1].find("|reader|*|1|"), std::string::npos) << table[1];
  EXPECT_NE(table[1].find("|in force|" + access::secretSHA256(reader)), std::string::npos);
  for (const std::string& row : table) {
    EXPECT_EQ(row.find(alice), std::string::npos);
    EXPECT_EQ(row.find(reader), std::string::npos);
  }

  Finished listed = admin({"token", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  static const std::regex kList(
      "ID\tNAME\tSITES\tREAD-ONLY\tCREATED\tCREATED BY\tLAST USED\n"
      "1\talice\twww,blog\tno\t[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\t[^\t\n]+\tnever\n"
      "2\treader\t\\*\tyes\t[0-9-]{10}T[0-9:]{8}Z\t[^\t\n]+\tnever\n");
  EXPECT_TRUE(std::regex_match(listed.out, kList)) << listed.out;
  for (const std::string& secret : {alice, reader}) {
    EXPECT_EQ(listed.out.find(secret), std::string::npos);
    EXPECT_EQ(listed.out.find(access::secretSHA256(secret)), std::string::npos);
  }

  Finished revoked = admin({"token", "revoke", "1"});
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "Revoked token 1\n");
  Finished again = admin({"token", "revoke", "1"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("no token in force has id 1\n"), std::string::npos) << again.err;
  EXPECT_EQ(admin({"token", "list"}).out.find("alice"), std::string::npos);
  EXPECT_NE(tokenTable(store_->location())[0].find("|revoked|"), std::string::npos);
}

TEST_P(AccessControl, WritesNeedATokenInForceForTheirSiteThatMayWrite) {
  const std::string site = "www";
  const std::map<std::string, std::string> tokens = {
      {"right site", makeToken("alice", {"blog", site})},
      {"every site", makeToken("star", {"*"})},
      {"read-only", makeToken("reader", {site}, true)},
      {"other site", makeToken("other", {"blog"})},
      {"revoked", makeToken("gone", {site})},
  };
  ASSERT_EQ(admin({"token", "revoke", idOf("gone")}).status, 0);
  // Started after the tokens were made: it reads them before it serves.
  ServerProcess& server = startServer();
  ApiClient api(server.port());

  struct Kind {
    std::string name;
    Headers headers;
    bool allowed;
    int refusal;
  };
  const std::vector<Kind> kinds = {
      {"no token", {}, false, 401},
      {"unknown", bearer(kUnknownSecret), false, 401},
      {"revoked", bearer(tokens.at("revoked")), false, 401},
      {"not bearer", {{"Authorization", "Basic " + tokens.at("right site")}}, false, 401},
      {"read-only", bearer(tokens.at("read-only")), false, 403},
      {"other site", bearer(tokens.at("other site")), false, 403},
      {"right site", bearer(tokens.at("right site")), true, 0},
      {"every site", bearer(tokens.at("every site")), true, 0},
  };
  const Headers writer = bearer(tokens.at("right site"));
  int item = 0;
  for (const Kind& kind : kinds) {
    // Each route on an item of its own, made and given one version by an allowed writer.
    struct Route {
      std::string method, path, body;
      int success;
    };
    for (int route = 0; route < 4; ++route) {
      const std::string id = "item" + std::to_string(++item);
      if (route > 0) {
        ASSERT_EQ(api.call("POST", "/api/content?site_id=" + site,
                           R"({"id":")" + id + R"(","value":"v1","type":"text"})", writer)
                      .status,
                  201);
        ASSERT_EQ(api.call("PUT", "/api/content/" + id + "?site_id=" + site, R"({"value":"v2"})",
                           writer)
                      .status,
                  200);
      }
      const std::string target = "/api/content/" + id + "?site_id=" + site;
      Route r;
      if (route == 0) {
        r = {"POST", "/api/content?site_id=" + site,
             R"({"id":")" + id + R"(","value":"new","type":"text"})", 201};
      } else if (route == 1) {
        r = {"PUT", target, R"({"value":"changed"})", 200};
      } else if (route == 2) {
        r = {"DELETE", target, "", 204};
      } else {
        const auto version = api.versions(site, id).list("versions")[0].at("version_id").as_int64();
        r = {"POST", "/api/content/" + id + "/rollback?site_id=" + site,
             R"({"version_id":)" + std::to_string(version) + "}", 200};
      }
      ApiAnswer answer = api.call(r.method, r.path, r.body, kind.headers);
      SCOPED_TRACE(kind.name + ": " + r.method + " " + r.path);
      if (kind.allowed) {
        EXPECT_EQ(answer.status, r.success) << answer.body;
      } else {
        EXPECT_EQ(answer.status, kind.refusal);
        EXPECT_EQ(answer.body, kind.refusal == 401 ? "Authentication required\n"
                                                   : "Not allowed for this site\n");
        EXPECT_EQ(answer.raw.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(answer.raw.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(answer.raw.header("WWW-Authenticate"),
                  kind.refusal == 401 ? std::optional<std::string>("Bearer realm=\"corvane\"")
                                      : std::nullopt);
        // Nothing written: the item is as the allowed writer left it, with its one version.
        ApiAnswer stored = api.call("GET", target);
        if (route == 0) {
          EXPECT_EQ(stored.status, 404);
        } else {
          ASSERT_EQ(stored.status, 200);
          EXPECT_EQ(stored.text("value"), "v2");
          EXPECT_EQ(api.versions(site, id).list("versions").size(), 1u);
        }
      }
      for (const auto& [name, secret] : tokens) {
        EXPECT_EQ(answer.body.find(secret), std::string::npos);
      }
    }
  }
}

TEST_P(AccessControl, AnAuthenticatedWriteIsRecordedAsTheTokensName) {
  ServerProcess& server = startServer();
  const std::string secret = makeToken("alice", {"www"});
  ASSERT_TRUE(awaitTokens(server, {secret}));
  ApiClient api(server.port());
  Headers forged = bearer(secret);
  forged.emplace_back("X-User-ID", "mallory");

  ApiAnswer created = api.call("POST", "/api/content?site_id=www",
                               R"({"id":"hero","value":"v1","type":"text","created_by":"eve"})",
                               forged);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.text("last_edited_by"), "alice");
  ApiAnswer updated = api.call("PUT", "/api/content/hero?site_id=www",
                               R"({"value":"v2","updated_by":"eve"})", forged);
  EXPECT_EQ(updated.text("last_edited_by"), "alice");
  const auto versionId = api.versions("www", "hero").list("versions")[0].at("version_id").as_int64();
  ApiAnswer rolledBack =
      api.call("POST", "/api/content/hero/rollback?site_id=www",
               R"({"version_id":)" + std::to_string(versionId) + R"(,"rolled_back_by":"eve"})", forged);
  EXPECT_EQ(rolledBack.text("last_edited_by"), "alice");
  const ApiAnswer history = api.versions("www", "hero");
  ASSERT_EQ(history.list("versions").size(), 2u);
  for (const auto& version : history.list("versions")) {
    EXPECT_EQ(version.at("created_by").as_string(), "alice");
  }

  // Its use is recorded, and shows in the list.
  EXPECT_TRUE(within(std::chrono::seconds(3), [&] {
                return admin({"token", "list"}).out.find("\tnever\n") == std::string::npos;
              }).has_value())
      << admin({"token", "list"}).out;
}

TEST_P(AccessControl, TheChecksAnswerInTheirOrder) {
  ServerProcess& server = startServer();
  const std::string www = makeToken("alice", {"www"});
  ASSERT_TRUE(awaitTokens(server, {www}));
  ApiClient api(server.port());
  struct Case {
    std::string what, method, target, body;
    Headers headers;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"401 before the body", "POST", "/api/content", "{", {}, 401, "Authentication required"},
      {"401 before site_id", "PUT", "/api/content/x", "{", {}, 401, "Authentication required"},
      {"site_id before 403", "PUT", "/api/content/x", "{", bearer(www), 400,
       "site_id parameter is required"},
      {"403 before the body", "PUT", "/api/content/x?site_id=blog", "{", bearer(www), 403,
       "Not allowed for this site"},
      {"403 before the rollback's body", "POST", "/api/content/x/rollback?site_id=blog", "{",
       bearer(www), 403, "Not allowed for this site"},
      {"a create's site comes from its body", "POST", "/api/content", "{", bearer(www), 400,
       "Invalid JSON"},
      {"a create's body site", "POST", "/api/content", R"({"id":"a","site_id":"blog"})",
       bearer(www), 403, "Not allowed for this site"},
      {"a create's default site", "POST", "/api/content", R"({"id":"a"})", bearer(www), 403,
       "Not allowed for this site"},
      {"the query's site wins", "POST", "/api/content?site_id=blog",
       R"({"id":"a","site_id":"www"})", bearer(www), 403, "Not allowed for this site"},
      {"then the write's own answers", "PUT", "/api/content/missing?site_id=www",
       R"({"value":"v"})", bearer(www), 404, "Content not found"},
  };
  for (const Case& c : cases) {
    ApiAnswer answer = api.call(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_EQ(answer.body, c.message + "\n") << c.what;
  }
}

TEST_P(AccessControl, ReadsStayOpenButATokenNotInForceIsRefused) {
  const std::string www = makeToken("alice", {"www"});
  const std::string elsewhere = makeToken("elsewhere", {"blog"});
  const std::string gone = makeToken("gone", {"www"});
  ASSERT_EQ(admin({"token", "revoke", idOf("gone")}).status, 0);
  ServerProcess& server = startServer();
  ApiClient api(server.port());
  ASSERT_EQ(api.call("POST", "/api/content?site_id=www", R"({"id":"a","value":"v","type":"text"})", bearer(www))
                .status,
            201);
  const std::vector<std::string> reads = {
      "/api/content/a?site_id=www", "/api/content?site_id=www",
      "/api/content/bulk?site_id=www&ids=a", "/api/content/a/versions?site_id=www"};
  for (const std::string& read : reads) {
    EXPECT_EQ(api.call("GET", read).status, 200) << read;
    EXPECT_EQ(api.call("GET", read, "", bearer(elsewhere)).status, 200) << read;
    for (const std::string& refused : {kUnknownSecret, gone}) {
      ApiAnswer answer = api.call("GET", read, "", bearer(refused));
      EXPECT_EQ(answer.status, 401) << read;
      EXPECT_EQ(answer.raw.header("WWW-Authenticate"), "Bearer realm=\"corvane\"");
    }
  }
  EXPECT_EQ(api.call("GET", "/health", "", bearer(kUnknownSecret)).status, 200);
}

TEST_P(AccessControl, PrivateReadsNeedATokenForTheSiteRead) {
  ServerProcess& server = startServer({{"CORVANE_PRIVATE_READS", "1"}});
  ApiClient api(server.port());
  // Without a token in force, private reads change nothing.
  EXPECT_EQ(api.call("GET", "/api/content?site_id=www").status, 200);

  const std::string writer = makeToken("alice", {"www"});
  const std::string reader = makeToken("reader", {"www"}, true);
  const std::string other = makeToken("other", {"blog"});
  ASSERT_TRUE(awaitTokens(server, {writer, reader, other}));
  ASSERT_EQ(
      api.call("POST", "/api/content?site_id=www", R"({"id":"a","value":"v","type":"text"})", bearer(writer))
          .status,
      201);
  const std::vector<std::string> reads = {
      "/api/content/a?site_id=www", "/api/content?site_id=www",
      "/api/content/bulk?site_id=www&ids[]=a", "/api/content/a/versions?site_id=www"};
  const std::vector<std::pair<Headers, int>> callers = {
      {{}, 401}, {bearer(other), 403}, {bearer(reader), 200}, {bearer(writer), 200}};
  for (const std::string& read : reads) {
    for (const auto& [headers, status] : callers) {
      ApiAnswer answer = api.call("GET", read, "", headers);
      EXPECT_EQ(answer.status, status) << read;
      EXPECT_EQ(answer.raw.header("Access-Control-Allow-Origin"), "*") << read;
    }
  }
  EXPECT_EQ(api.call("GET", "/api/content?site_id=").status, 401);
  EXPECT_EQ(api.call("GET", "/api/content?site_id=", "", bearer(reader)).status, 400);
  EXPECT_EQ(api.call("GET", "/health").status, 200);
}

TEST_P(AccessControl, TokensMadeOrRevokedReachEveryRunningServerWithinASecond) {
  // Two servers of one store: on PostgreSQL two instances of one database, on SQLite two
  // processes of one file.
  ServerProcess& first = startServer();
  ServerProcess& second = startServer();
  std::vector<std::unique_ptr<ApiClient>> clients;
  clients.push_back(std::make_unique<ApiClient>(first.port()));
  clients.push_back(std::make_unique<ApiClient>(second.port()));
  const auto createStatus = [](ApiClient& api, const Headers& headers) {
    return api.call("POST", "/api/content?site_id=www", "{", headers).status;
  };
  for (auto& api : clients) EXPECT_EQ(createStatus(*api, {}), 400);  // open: the body is read

  const std::string alice = makeToken("alice", {"www"});
  const std::string bob = makeToken("bob", {"www"});
  for (auto& api : clients) {
    auto waited = within(std::chrono::seconds(1), [&] { return createStatus(*api, {}) == 401; });
    EXPECT_TRUE(waited.has_value()) << "access control not on within a second";
    EXPECT_EQ(createStatus(*api, bearer(alice)), 400);
  }

  ASSERT_EQ(admin({"token", "revoke", idOf("alice")}).status, 0);
  for (auto& api : clients) {
    auto waited =
        within(std::chrono::seconds(1), [&] { return createStatus(*api, bearer(alice)) == 401; });
    EXPECT_TRUE(waited.has_value()) << "the revoked token still writes after a second";
    EXPECT_EQ(createStatus(*api, bearer(bob)), 400);
  }

  // With the last token revoked access control is off again: no token is asked for, and a
  // revoked one is not looked at.
  ASSERT_EQ(admin({"token", "revoke", idOf("bob")}).status, 0);
  for (auto& api : clients) {
    auto waited = within(std::chrono::seconds(1), [&] { return createStatus(*api, {}) == 400; });
    EXPECT_TRUE(waited.has_value()) << "access control still on after a second";
    EXPECT_EQ(createStatus(*api, bearer(alice)), 400);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, AccessControl, ::testing::ValuesIn(availableBackends()),
                         [](const auto& instance) { return backendName(instance.param); });

// The misuses of corvane-admin, each with its exit status and the line that says what is wrong.
TEST(AdminCommandLine, EveryMisuseSaysWhatIsWrong) {
  TempDir dir;
  const std::string store = dir.file("store.db");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{}, 2, "missing command: want token create, token list or token revoke"},
      {{"tokens"}, 2, "unknown command \"tokens\": want token create, token list or token revoke"},
      {{"token"}, 2, "missing token command: want token create, token list or token revoke"},
      {{"token", "delete"}, 2,
       "unknown command \"token delete\": want token create, token list or token revoke"},
      {{"token", "create", "--site", "www"}, 2, "token create needs --name NAME"},
      {{"token", "create", "--name", "alice"}, 2, "token create needs at least one --site SITE"},
      {{"token", "create", "--name=", "--site", "www"}, 2,
       "--name \"\": a name may be neither empty nor hold control characters"},
      {{"token", "create", "--name", "alice", "--site", "a\nb"}, 2,
       "--site \"a\\nb\": a site may be neither empty nor hold control characters"},
      {{"token", "create", "--name", "alice", "--site", "www", "extra"}, 2,
       "unexpected argument \"extra\""},
      {{"token", "create", "--name", "alice", "--site"}, 2, "flag needs an argument: --site"},
      {{"token", "create", "--name", "a", "--site", "w", "--read-only=yes"}, 2,
       "--read-only takes no value"},
      {{"token", "list", "--name", "alice"}, 2, "--name is only for token create"},
      {{"token", "revoke"}, 2, "token revoke needs the id of the token"},
      {{"token", "revoke", "abc"}, 2, "\"abc\" is not a token id: want a whole number above 0"},
      {{"token", "revoke", "0"}, 2, "\"0\" is not a token id: want a whole number above 0"},
      {{"token", "revoke", "1", "2"}, 2, "unexpected argument \"2\""},
      {{"--sites", "x", "token", "list"}, 2, "unknown flag \"--sites\""},
      {{"token", "revoke", "7"}, 1, "no token in force has id 7"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-db", store};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Finished finished = runAdmin(args);
    std::string shown;
    for (const std::string& arg : c.args) shown += " " + arg;
    EXPECT_EQ(finished.status, c.status) << shown;
    EXPECT_EQ(finished.out, "") << shown;
    const std::string firstLine = finished.err.substr(0, finished.err.find('\n'));
    EXPECT_EQ(firstLine.substr(firstLine.find(": ") + 2), c.line) << shown;
    EXPECT_EQ(finished.err.find("Usage: ") != std::string::npos, c.status == 2) << shown;
  }

  Finished help = runAdmin({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: ", 0), 0u) << help.out;

  // A store that cannot be opened, its password masked.
  Finished missing = runAdmin({"-db", dir.file("missing/store.db"), "token", "list"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find(": failed to open the store: failed to ping database: unable to open "
                             "database file"),
            std::string::npos)
      << missing.err;
  Finished refused = runAdmin(
      {"-db", "postgres://corvane:s3cret@127.0.0.1:1/none?connect_timeout=2", "token", "list"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("failed to open the store: "), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("s3cret"), std::string::npos) << refused.err;
}

// A start with a malformed CORVANE_PRIVATE_READS stops before the store opens.
TEST(AccessControlSettings, AMalformedPrivateReadsStopsTheStart) {
  TempDir dir;
  ServerProcess server({.args = {"-port", std::to_string(freePort()), "-db", dir.file("s.db")},
                        .env = {{"CORVANE_PRIVATE_READS", "yes"}},
                        .workingDir = {}});
  EXPECT_EQ(server.wait(), 1);
  EXPECT_NE(server.stderrText().find(
                "Failed to read settings: CORVANE_PRIVATE_READS: \"yes\" is neither 0 nor 1"),
            std::string::npos)
      << server.stderrText();
}

}  // namespace
}  // namespace corvane::testing

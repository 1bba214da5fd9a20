// Webhooks end to end: the real server and corvane-admin over real stores, posting to real
// receivers on loopback (e2e/webhook_receiver.h). Each delivery is checked as a receiver checks
// it: its signature recomputed with OpenSSL's HMAC, its body read as JSON.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/webhook_receiver.h"
#include "support/api_client.h"
#include "support/backends.h"
#include "support/server_process.h"

namespace corvane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Env = std::vector<std::pair<std::string, std::string>>;

// Retries come quickly, so that no case waits long for one.
const Env kQuickRetries = {{"CORVANE_WEBHOOK_RETRY_DELAY", "0.2"}};

std::string hmacHex(const std::string& key, const std::string& message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

// Whether `signature` ("t=…,v1=…") signs `body` under `secret`, at a time within a minute of now.
::testing::AssertionResult signs(const std::string& signature, const std::string& secret,
                                 const std::string& body) {
  std::smatch match;
  if (!std::regex_match(signature, match, std::regex("t=([0-9]+),v1=([0-9a-f]{64})")))
    return ::testing::AssertionFailure() << "malformed signature " << signature;
  const long long t = std::stoll(match[1].str());
  if (std::llabs(t - static_cast<long long>(std::time(nullptr))) > 60)
    return ::testing::AssertionFailure() << "signed at " << t;
  if (match[2].str() != hmacHex(secret, match[1].str() + "." + body))
    return ::testing::AssertionFailure() << "the HMAC does not verify: " << signature;
  return ::testing::AssertionSuccess();
}

// Waits, at most `limit`, until `done` holds.
bool within(milliseconds limit, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

class Webhooks : public ::testing::TestWithParam<Backend> {
 protected:
  Webhooks() : store_(GetParam()) {}

  Finished admin(std::vector<std::string> args) {
    args.insert(args.begin(), {"-db", store_.location()});
    return runAdmin(std::move(args));
  }
  // Adds a webhook; its secret, as add prints it.
  std::string addWebhook(const std::string& site, const std::string& url,
                         std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"webhook", "add", "--site", site, "--url", url};
    args.insert(args.end(), more.begin(), more.end());
    Finished added = admin(args);
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_TRUE(std::regex_match(added.out, std::regex("cvw_[A-Za-z0-9_-]{43}\n"))) << added.out;
    return added.out.substr(0, added.out.size() - 1);
  }
  std::unique_ptr<ServerProcess> serve(Env env = {}) {
    auto server = ServerProcess::startServing(store_.location(), std::move(env));
    EXPECT_TRUE(server->ready()) << server->stderrText();
    return server;
  }
  // The webhook list's row of webhook `id`, split at its tabs.
  std::vector<std::string> listed(const std::string& id) {
    Finished list = admin({"webhook", "list"});
    std::vector<std::string> fields;
    std::smatch match;
    if (!std::regex_search(list.out, match, std::regex("(^|\n)(" + id + "\t[^\n]*)"))) return fields;
    std::string row = match[2].str();
    for (std::size_t at = 0; at != std::string::npos;) {
      const std::size_t tab = row.find('\t', at);
      fields.push_back(row.substr(at, tab == std::string::npos ? tab : tab - at));
      at = tab == std::string::npos ? tab : tab + 1;
    }
    return fields;
  }

  TestStore store_;
};

// Every kind of change reaches a webhook of its site, signed, with the item as the content API
// answered it after the change; another site's webhook hears nothing.
TEST_P(Webhooks, EachChangeIsPostedSignedWithTheRecordAsAnswered) {
  WebhookReceiver receiver(freePort());
  const std::string secret = addWebhook("blog", receiver.url("/blog"));
  addWebhook("other", receiver.url("/other"));
  auto server = serve();
  ApiClient api(server->port());

  const ApiAnswer created = api.create("blog", "intro", "first", "text", "alice");
  ASSERT_EQ(created.status, 201);
  const ApiAnswer updated = api.update("blog", "intro", "second", "bob");
  ASSERT_EQ(updated.status, 200);
  const auto versions = api.versions("blog", "intro");
  const std::int64_t version = versions.list("versions").at(0).at("version_id").as_int64();
  const ApiAnswer rolledBack = api.call("POST", "/api/content/intro/rollback?site_id=blog",
                                        R"({"version_id":)" + std::to_string(version) +
                                            R"(,"rolled_back_by":"carol"})");
  ASSERT_EQ(rolledBack.status, 200);
  ASSERT_EQ(api.call("DELETE", "/api/content/intro?site_id=blog").status, 204);

  struct Expected {
    std::string event, editor, record;
  };
  const std::vector<Expected> expected = {
      {"created", "alice", created.body},
      {"updated", "bob", updated.body},
      {"rolled_back", "carol", rolledBack.body},
      {"deleted", "anonymous", R"({"id":"intro","site_id":"blog"})"},
  };
  ASSERT_TRUE(receiver.awaitCount(expected.size(), seconds(5)))
      << receiver.received().size() << " POSTs within 5 s";
  std::this_thread::sleep_for(milliseconds(500));  // room for a wrong extra POST
  // One POST at a time, in the order of the changes.
  const std::vector<WebhookReceiver::Received> posts = receiver.received();
  ASSERT_EQ(posts.size(), expected.size());
  std::int64_t lastId = 0;
  for (std::size_t i = 0; i < posts.size(); ++i) {
    EXPECT_EQ(posts[i].target, "/blog") << i;
    EXPECT_TRUE(signs(posts[i].signature, secret, posts[i].body)) << i;
    const boost::json::object event = boost::json::parse(posts[i].body).as_object();
    EXPECT_EQ(event.at("event").as_string(), expected[i].event) << i;
    EXPECT_EQ(event.at("site_id").as_string(), "blog") << i;
    EXPECT_EQ(event.at("item_id").as_string(), "intro") << i;
    EXPECT_EQ(event.at("editor").as_string(), expected[i].editor) << i;
    EXPECT_TRUE(event.at("committed_at").is_string()) << i;
    EXPECT_EQ(boost::json::serialize(event.at("record")),
              boost::json::serialize(boost::json::parse(expected[i].record)))
        << i;
    EXPECT_GT(event.at("id").as_int64(), lastId) << i;
    lastId = event.at("id").as_int64();
  }
  EXPECT_EQ(listed("1").at(6), "0");  // nothing pending
}

// With a debounce window, the changes of one window go in one POST, listed oldest first.
TEST_P(Webhooks, ADebounceWindowSendsItsChangesInOnePost) {
  WebhookReceiver receiver(freePort());
  const std::string secret = addWebhook("blog", receiver.url(), {"--debounce", "2"});
  auto server = serve();
  ApiClient api(server->port());
  for (const char* id : {"a", "b", "c"}) ASSERT_EQ(api.create("blog", id, "v").status, 201);

  ASSERT_TRUE(receiver.awaitCount(1, seconds(6)));
  // Windows of their own for b and c would have ended within moments of a's.
  std::this_thread::sleep_for(seconds(1));
  const std::vector<WebhookReceiver::Received> posts = receiver.received();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(signs(posts[0].signature, secret, posts[0].body));
  const boost::json::array events = boost::json::parse(posts[0].body).at("events").as_array();
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].at("item_id").as_string(), std::string(1, static_cast<char>('a' + i)));
    EXPECT_EQ(events[i].at("event").as_string(), "created");
  }
}

// A delivery that fails is made again: after a 500, and after the receiver was down. The
// delivery keeps its id, so the receiver can tell the repeat.
TEST_P(Webhooks, AFailedDeliveryIsRetriedUntilItSucceeds) {
  struct Case {
    std::string name;
    bool down;                 // no receiver at first, one a second after the write
    std::vector<int> answers;  // the first answers, then 200
  };
  const std::vector<Case> cases = {
      {"a 500, then 200", false, {500, 503}},
      {"down, then up", true, {}},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    const int port = freePort();
    std::optional<WebhookReceiver> receiver;
    if (!c.down) receiver.emplace(port);
    if (receiver) receiver->answer(c.answers);
    const std::string site = "site" + std::to_string(n);
    const std::string secret =
        addWebhook(site, "http://127.0.0.1:" + std::to_string(port) + "/hook");
    auto server = serve(kQuickRetries);
    ApiClient api(server->port());
    ASSERT_EQ(api.create(site, "a", "v").status, 201) << c.name;
    if (c.down) {
      std::this_thread::sleep_for(seconds(1));  // some attempts are refused meanwhile
      receiver.emplace(port);
    }
    const std::size_t attempts = c.answers.size() + 1;
    ASSERT_TRUE(receiver->awaitCount(attempts, seconds(5))) << c.name;
    const auto posts = receiver->received();
    for (const auto& post : posts) {
      EXPECT_TRUE(signs(post.signature, secret, post.body)) << c.name;
      EXPECT_EQ(post.body, posts.front().body) << c.name;
    }
    EXPECT_TRUE(within(seconds(5), [&] { return listed(std::to_string(n + 1)).at(6) == "0"; }))
        << c.name << ": still pending";
    EXPECT_EQ(listed(std::to_string(n + 1)).at(7), "0") << c.name;
  }
}

// A delivery still failing when its retries run out is given up on and shown as failed, with the
// last error; removing the webhook drops it. add prints the secret once: list never shows it.
TEST_P(Webhooks, TheAdminCommandsAddListFailedAndRemove) {
  WebhookReceiver receiver(freePort());
  receiver.answer({}, 500);
  const std::string secret = addWebhook("blog", receiver.url(), {"--debounce", "0"});
  auto server = serve({{"CORVANE_WEBHOOK_RETRY_DELAY", "0.1"}, {"CORVANE_WEBHOOK_RETRY_FOR", "0.5"}});
  ApiClient api(server->port());
  ASSERT_EQ(api.create("blog", "a", "v").status, 201);
  ASSERT_TRUE(within(seconds(5), [&] { return listed("1").at(7) == "1"; })) << "not failed in 5 s";
  const std::vector<std::string> row = listed("1");
  ASSERT_EQ(row.size(), 9u);
  EXPECT_EQ(row[1], "blog");
  EXPECT_EQ(row[2], receiver.url());
  EXPECT_EQ(row[3], "0s");
  EXPECT_EQ(row[6], "0");
  EXPECT_EQ(row[8], "answered 500");
  const std::size_t attempts = receiver.received().size();
  EXPECT_GE(attempts, 2u);
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(receiver.received().size(), attempts) << "a failed delivery was made again";

  const Finished list = admin({"webhook", "list"});
  EXPECT_EQ(list.out.find(secret), std::string::npos);
  EXPECT_EQ(list.out.rfind("ID\tSITE\tURL\tDEBOUNCE\tCREATED\tCREATED BY\tPENDING\tFAILED\tLAST FAILURE\n", 0), 0u);
  const Finished removed = admin({"webhook", "remove", "1"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed webhook 1\n");
  EXPECT_TRUE(listed("1").empty());
  const Finished again = admin({"webhook", "remove", "1"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("no webhook has id 1"), std::string::npos) << again.err;
}

// A server killed with SIGKILL after the commit, before the delivery was made, delivers it once
// it runs again: while a POST of it hung, or while its debounce window was still open.
TEST_P(Webhooks, AChangeCommittedBeforeAKillIsDeliveredAfterTheRestart) {
  struct Case {
    std::string name;
    bool hang;
    std::vector<std::string> flags;
  };
  const std::vector<Case> cases = {
      {"a POST hangs", true, {}},
      {"the window is open", false, {"--debounce", "5"}},
  };
  // A hung POST's claim runs out three timeouts after it was made.
  const Env env = {{"CORVANE_WEBHOOK_TIMEOUT", "1"}};
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    WebhookReceiver receiver(freePort());
    receiver.hang(c.hang);
    const std::string site = "site" + std::to_string(n);
    const std::string secret = addWebhook(site, receiver.url(), c.flags);
    {
      auto server = serve(env);
      ApiClient api(server->port());
      ASSERT_EQ(api.create(site, "a", "v").status, 201) << c.name;
      if (c.hang) {
        ASSERT_TRUE(receiver.awaitCount(1, seconds(5))) << c.name;
      }
      EXPECT_EQ(server->stop(SIGKILL), -SIGKILL) << c.name;
    }
    receiver.hang(false);
    const std::size_t before = receiver.received().size();
    auto restarted = serve(env);
    ASSERT_TRUE(receiver.awaitCount(before + 1, seconds(10))) << c.name << ": not delivered";
    if (!c.hang) {
      EXPECT_EQ(before, 0u) << c.name << ": delivered before the kill";
    }
    const auto posts = receiver.received();
    EXPECT_TRUE(signs(posts.back().signature, secret, posts.back().body)) << c.name;
    EXPECT_NE(posts.back().body.find(R"("item_id":"a")"), std::string::npos) << c.name;
    EXPECT_TRUE(within(seconds(5), [&] { return listed(std::to_string(n + 1)).at(6) == "0"; }))
        << c.name;
  }
}

// A receiver that hangs delays neither a write nor another webhook's deliveries, and is sent one
// POST at a time.
TEST_P(Webhooks, AHangingReceiverDelaysNoWriteAndNoOtherWebhook) {
  WebhookReceiver hanging(freePort());
  hanging.hang(true);
  WebhookReceiver answering(freePort());
  addWebhook("blog", hanging.url("/hangs"));
  addWebhook("blog", answering.url("/answers"));
  auto server = serve();  // the 10 s timeout: every hung POST outlasts the case
  ApiClient api(server->port());
  constexpr int kWrites = 20;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kWrites; ++i) {
    ASSERT_EQ(api.create("blog", "item" + std::to_string(i), "v").status, 201);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(5));
  EXPECT_TRUE(answering.awaitCount(kWrites, seconds(5))) << answering.received().size();
  // The hanging receiver holds its first POST; its others wait behind it, not beside it.
  EXPECT_EQ(hanging.received().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, Webhooks, ::testing::ValuesIn(availableBackends()),
                         [](const auto& instance) { return backendName(instance.param); });

// Two servers of one PostgreSQL database, each taking writes: every change is delivered once.
TEST(PostgreSQLWebhooks, TwoServersDeliverEachChangeOnce) {
  if (postgresTestURL().empty()) GTEST_SKIP() << "no PostgreSQL server for the tests";
  TestStore store(Backend::kPostgreSQL);
  WebhookReceiver receiver(freePort());
  ASSERT_EQ(runAdmin({"-db", store.location(), "webhook", "add", "--site", "blog", "--url",
                      receiver.url()}).status, 0);
  auto first = ServerProcess::startServing(store.location());
  auto second = ServerProcess::startServing(store.location());
  ASSERT_TRUE(first->ready() && second->ready());
  ApiClient one(first->port()), two(second->port());
  constexpr int kWrites = 60;
  for (int i = 0; i < kWrites; ++i) {
    ApiClient& api = i % 2 == 0 ? one : two;
    ASSERT_EQ(api.create("blog", "item" + std::to_string(i), "v").status, 201);
  }
  ASSERT_TRUE(receiver.awaitCount(kWrites, seconds(10))) << receiver.received().size();
  std::this_thread::sleep_for(seconds(1));  // room for a wrong second delivery
  std::map<std::string, int> deliveries;  // by item
  for (const auto& post : receiver.received()) {
    ++deliveries[boost::json::parse(post.body).at("item_id").as_string().c_str()];
  }
  EXPECT_EQ(deliveries.size(), static_cast<std::size_t>(kWrites));
  for (const auto& [item, count] : deliveries) EXPECT_EQ(count, 1) << item;
}

// On SQLite the deliveries' own writes (claims, outcomes) forget no kept answer: a read kept
// before a delivery is still answered from memory after it.
TEST(SQLiteWebhooks, DeliveriesForgetNoKeptAnswer) {
  TestStore store(Backend::kSQLite);
  WebhookReceiver receiver(freePort());
  ASSERT_EQ(runAdmin({"-db", store.location(), "webhook", "add", "--site", "blog", "--url",
                      receiver.url()}).status, 0);
  auto server = ServerProcess::startServing(store.location());
  ASSERT_TRUE(server->ready());
  ApiClient api(server->port());
  ASSERT_EQ(api.create("other", "kept", "v").status, 201);
  const auto hits = [&] {
    const std::string text = api.call("GET", "/metrics").body;
    std::smatch match;
    std::regex_search(text, match, std::regex("\ncorvane_sqlite_answer_cache_hits_total ([0-9]+)"));
    return std::stoll("0" + match[1].str());
  };
  ASSERT_EQ(api.call("GET", "/api/content/kept?site_id=other").status, 200);  // kept
  ASSERT_EQ(api.create("blog", "a", "v").status, 201);  // its deliveries follow
  ASSERT_TRUE(receiver.awaitCount(1, seconds(5)));
  std::this_thread::sleep_for(milliseconds(500));  // the outcome's write has committed
  const long long before = hits();
  ASSERT_EQ(api.call("GET", "/api/content/kept?site_id=other").status, 200);
  EXPECT_EQ(hits(), before + 1);
}

// A malformed delivery setting stops the start, naming itself.
TEST(WebhookSettings, AMalformedOneStopsTheStart) {
  for (const char* name : {"CORVANE_WEBHOOK_TIMEOUT", "CORVANE_WEBHOOK_RETRY_DELAY",
                           "CORVANE_WEBHOOK_RETRY_FOR"}) {
    for (const char* value : {"0", "0.0004", "-1", "1e3", "86401", "ten"}) {
      TempDir dir;
      ServerProcess server({.args = {"-port", std::to_string(freePort()), "-db", dir.file("s.db")},
                            .env = {{name, value}},
                            .workingDir = {}});
      EXPECT_EQ(server.wait(), 1) << name << "=" << value;
      EXPECT_NE(server.stderrText().find(std::string("Failed to read settings: ") + name + ": \"" +
                                         value + "\" is not a number of seconds from 0.001 to 86400"),
                std::string::npos)
          << server.stderrText();
    }
  }
}

// The misuses of corvane-admin's webhook commands, each with its exit status and its line.
TEST(WebhookCommandLine, EveryMisuseSaysWhatIsWrong) {
  TempDir dir;
  const std::string store = dir.file("store.db");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"webhook"}, 2, "missing webhook command: want webhook add, webhook list or webhook remove"},
      {{"webhook", "send"}, 2,
       "unknown command \"webhook send\": want webhook add, webhook list or webhook remove"},
      {{"webhook", "add", "--url", "http://h/"}, 2, "webhook add needs one --site SITE"},
      {{"webhook", "add", "--site", "a", "--site", "b", "--url", "http://h/"}, 2,
       "webhook add needs one --site SITE"},
      {{"webhook", "add", "--site", "*", "--url", "http://h/"}, 2,
       "--site \"*\": a webhook is for one site"},
      {{"webhook", "add", "--site", "a"}, 2, "webhook add needs --url URL"},
      {{"webhook", "add", "--site", "a", "--url", "ftp://h/"}, 2,
       "--url \"ftp://h/\": want an http:// or https:// URL with a host"},
      {{"webhook", "add", "--site", "a", "--url", "http://"}, 2,
       "--url \"http://\": want an http:// or https:// URL with a host"},
      {{"webhook", "add", "--site", "a", "--url", "http://h/", "--debounce", "-1"}, 2,
       "--debounce \"-1\": want a whole number of seconds from 0 to 3600"},
      {{"webhook", "add", "--site", "a", "--url", "http://h/", "--debounce", "0.5"}, 2,
       "--debounce \"0.5\": want a whole number of seconds from 0 to 3600"},
      {{"webhook", "list", "--url", "http://h/"}, 2, "--url is only for webhook add"},
      {{"token", "list", "--debounce", "1"}, 2, "--debounce is only for webhook add"},
      {{"webhook", "remove"}, 2, "webhook remove needs the id of the webhook"},
      {{"webhook", "remove", "x"}, 2, "\"x\" is not a webhook id: want a whole number above 0"},
      {{"webhook", "remove", "1", "2"}, 2, "unexpected argument \"2\""},
      {{"webhook", "remove", "7"}, 1, "no webhook has id 7"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-db", store};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Finished finished = runAdmin(args);
    std::string shown;
    for (const std::string& arg : c.args) shown += " " + arg;
    EXPECT_EQ(finished.status, c.status) << shown;
    EXPECT_EQ(finished.out, "") << shown;
    const std::string firstLine = finished.err.substr(0, finished.err.find('\n'));
    EXPECT_EQ(firstLine.substr(firstLine.find(": ") + 2), c.line) << shown;
    EXPECT_EQ(finished.err.find("Usage: ") != std::string::npos, c.status == 2) << shown;
  }
  const Finished help = runAdmin({"-h"});
  for (const char* line : {"webhook add --site SITE --url URL [--debounce SECONDS]", "webhook list",
                           "webhook remove ID"}) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace corvane::testing

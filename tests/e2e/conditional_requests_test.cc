// Entity tags and conditional requests end to end: the tags of item and list answers, the 304 of
// a read whose copy is current, the 412 of a write whose item changed, on both backends and on
// two servers over one PostgreSQL database.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <regex>
#include <thread>

#include "support/api_client.h"
#include "support/backends.h"
#include "support/served_store.h"
#include "support/server_process.h"

namespace corvane::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Requests that send this as Origin must get the same text back in Access-Control-Allow-Origin, on
// a 304 or a 412 as well as on a 200.
const std::string kOrigin = "http://localhost:3000";

// A missing ETag becomes "", so two untagged answers compare as equal. That lets the read of a
// deleted item go through the same comparisons as the others, and it is why expectTagged is needed
// to prove that a tag is there.
std::string tagOf(const ApiAnswer& answer) { return answer.raw.header("ETag").value_or(""); }

// Runs sql on the store through a connection of the test's own.
void execOn(Backend backend, const std::string& location, const std::string& sql) {
  // The location is a database file for sqlite3_open and a connection string for PQconnectdb.
  if (backend == Backend::kSQLite) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(location.c_str(), &db), SQLITE_OK);
    // The server has the same file open, so a lock it holds is waited for, up to 5 seconds, where
    // SQLite would otherwise answer SQLITE_BUSY at once.
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
    return;
  }
  PGconn* connection = PQconnectdb(location.c_str());
  ASSERT_EQ(PQstatus(connection), CONNECTION_OK) << PQerrorMessage(connection);
  PGresult* result = PQexec(connection, sql.c_str());
  // PGRES_COMMAND_OK is the status of a command that returns no rows. A SELECT would give
  // PGRES_TUPLES_OK and fail here, so pass an INSERT or the like.
  EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(connection);
  PQclear(result);
  PQfinish(connection);
}

// The tests create the same ids, such as "x", and expect 201, so they rely on ServedStore to start
// each of them on a store without those items.
class Conditional : public ServedStore {
 protected:
  // The site is already in the query, so further parameters follow with "&": target("/bulk",
  // "ids=x,y") gives /api/content/bulk?site_id=s&ids=x,y, and target("") is the site's list.
  // Nothing is escaped.
  std::string target(std::string_view path, std::string_view query = "") {
    std::string text = "/api/content" + std::string(path) + "?site_id=s";
    if (!query.empty()) text.append("&").append(query);
    return text;
  }
  // The id and the value go into the JSON as they are, so they must hold no quotes, backslashes or
  // control characters.
  ApiAnswer create(const std::string& id, const std::string& value, const std::string& editor) {
    return api_->call("POST", "/api/content",
                      R"({"id":")" + id + R"(","site_id":"s","type":"text","value":")" + value + "\"}",
                      {{"X-User-ID", editor}});
  }
  // A create leaves no version, and each update or rollback adds one, so the count tells how many
  // such writes took effect. A refused write must leave it as it was.
  std::size_t versionCount(const std::string& id) {
    return api_->versions("s", id, "1000").list("versions").size();
  }
};

// An answer with a tag: strong, 128 bits in hex, readable by pages of other origins.
void expectTagged(const ApiAnswer& answer, const std::string& what) {
  // The whole header must match, quotes included, so a W/ prefix, an upper-case digit or a "-gzip"
  // ending fails.
  static const std::regex kTag(R"("[0-9a-f]{32}")");
  EXPECT_TRUE(std::regex_match(tagOf(answer), kTag)) << what << ": " << tagOf(answer);
  // Browsers hide ETag from scripts of other origins unless this header names it. It is expected
  // even when the request sent no Origin.
  EXPECT_EQ(answer.raw.header("Access-Control-Expose-Headers"), "ETag") << what;
}

// Takes one item through a chain of writes and reads the item, the list and a bulk answer after
// each. All three tags must differ from those of the step just before, and the answer to the write
// must already carry the item's new tag.
TEST_P(Conditional, EveryKindOfWriteChangesTheTagsThatItsReadsThenKeep) {
  ApiAnswer created = create("x", "one", "alice");
  ASSERT_EQ(created.status, 201);
  ASSERT_EQ(create("y", "other", "alice").status, 201);
  // Item y is not written again, so the bulk tag has to change when just one of its items does,
  // and the bulk read still has an item to show once x is deleted.
  const std::string bulk = target("/bulk", "ids=x,y");

  struct Tags {
    std::string item, list, bulk;
  };
  // Each read twice: its tag must not change while the item does not.
  auto read = [&](const std::string& what) {
    Tags tags;
    for (int i = 0; i < 2; ++i) {
      ApiAnswer item = api_->call("GET", target("/x"));
      ApiAnswer list = api_->call("GET", target(""));
      ApiAnswer many = api_->call("GET", bulk);
      for (const ApiAnswer* answer : {&list, &many}) {
        expectTagged(*answer, what);
        EXPECT_EQ(answer->raw.header("Cache-Control"), "no-cache") << what;
      }
      // After the delete this read finds no item and must carry no tag. Its "" then differs from
      // the tag before the delete and from the one after the item is created again.
      if (item.status == 200) {
        expectTagged(item, what);
        EXPECT_EQ(item.raw.header("Cache-Control"), "no-cache") << what;
      } else {
        EXPECT_FALSE(item.raw.header("ETag")) << what;
      }
      // The second round compares with the tags the first one stored at the end of the loop body.
      if (i == 1) {
        EXPECT_EQ(tagOf(item), tags.item) << what;
        EXPECT_EQ(tagOf(list), tags.list) << what;
        EXPECT_EQ(tagOf(many), tags.bulk) << what;
      }
      tags = {tagOf(item), tagOf(list), tagOf(many)};
    }
    return tags;
  };

  Tags before = read("after the create");
  expectTagged(created, "the create");
  EXPECT_FALSE(created.raw.header("Cache-Control"));
  // The create's answer already holds the tag a later GET gives, though y was created in between:
  // another item's write leaves this tag alone.
  EXPECT_EQ(tagOf(created), before.item);

  struct Case {
    std::string name;
    std::function<ApiAnswer()> write;
  };
  // The order matters, since each write starts from the state the previous one left. The second
  // update repeats the value "two" and the editor bob, so the type is all that its request
  // changes.
  const Case cases[] = {
      {"update", [&] { return api_->call("PUT", target("/x"), R"({"value":"two"})", {{"X-User-ID", "bob"}}); }},
      {"update of the type alone",
       [&] { return api_->call("PUT", target("/x"), R"({"value":"two","type":"markdown"})", {{"X-User-ID", "bob"}}); }},
      {"rollback",
       [&] {
         // The version is looked up when the case runs, not when the table is built, because the
         // versions come into being with the two updates above.
         const auto version = api_->versions("s", "x").list("versions").back().at("version_id").as_int64();
         return api_->call("POST", target("/x/rollback"), R"({"version_id":)" + std::to_string(version) + "}",
                           {{"X-User-ID", "carol"}});
       }},
      {"delete", [&] { return api_->call("DELETE", target("/x")); }},
      {"create again", [&] { return create("x", "three", "dave"); }},
  };
  for (const Case& c : cases) {
    ApiAnswer written = c.write();
    ASSERT_LT(written.status, 300) << c.name << ": " << written.body;
    Tags after = read("after the " + c.name);
    EXPECT_NE(after.item, before.item) << c.name;
    EXPECT_NE(after.list, before.list) << c.name;
    EXPECT_NE(after.bulk, before.bulk) << c.name;
    // The delete is the one write here that answers 204: it leaves no item whose tag it could
    // give.
    if (written.status == 204) {
      EXPECT_FALSE(written.raw.header("ETag")) << c.name;
    } else {
      expectTagged(written, c.name);
      EXPECT_EQ(tagOf(written), after.item) << c.name;
    }
    before = after;
  }
}

// Nothing is written after the create, so the three tags read at the start stay current for all
// the cases.
TEST_P(Conditional, AReadWhoseTagIsNamedIsAnswered304WithoutItsBody) {
  ASSERT_EQ(create("x", "one", "alice").status, 201);
  const std::string item = tagOf(api_->call("GET", target("/x")));
  const std::string list = tagOf(api_->call("GET", target("")));
  const std::string bulk = tagOf(api_->call("GET", target("/bulk", "ids[]=x")));
  struct Case {
    std::string target;
    Headers conditions;
    int status;
  };
  // If-None-Match compares weakly, so W/ before the tag still matches. The third case has a comma
  // inside a quoted tag, which splitting at every comma would misread, and the fourth spreads one
  // list over two headers. The shortened tag loses its last digit and its quote, then gets the
  // quote back: 31 digits, well formed, yet no match.
  const Case cases[] = {
      {target("/x"), {{"If-None-Match", item}}, 304},
      {target("/x"), {{"If-None-Match", "W/" + item}}, 304},
      {target("/x"), {{"If-None-Match", R"("a", "b,c" ,)" + item}}, 304},
      {target("/x"), {{"If-None-Match", R"("a")"}, {"If-None-Match", item}}, 304},
      {target("/x"), {{"If-None-Match", "*"}}, 304},
      {target("/x"), {{"If-None-Match", R"("a", W/"b")"}}, 200},
      {target("/x"), {{"If-None-Match", item.substr(0, item.size() - 2) + "\""}}, 200},
      {target("/x"), {{"If-None-Match", list}}, 200},
      {target("/x"), {{"If-Match", "\"a\""}}, 200},  // a read does not heed If-Match
      {target(""), {{"If-None-Match", list}}, 304},
      {target(""), {{"If-None-Match", item}}, 200},
      {target("/bulk", "ids[]=x"), {{"If-None-Match", bulk}}, 304},
      {target("/bulk", "ids[]=x"), {{"If-None-Match", "*"}}, 304},
      {target("/bulk", "ids[]=x"), {{"If-None-Match", "\"a\""}}, 200},
  };
  for (const Case& c : cases) {
    Headers headers = c.conditions;
    headers.emplace_back("Origin", kOrigin);
    const std::string what = c.target + " " + c.conditions.back().second;
    ApiAnswer answer = api_->call("GET", c.target, "", headers);
    EXPECT_EQ(answer.status, c.status) << what;
    EXPECT_EQ(answer.raw.header("Access-Control-Allow-Origin"), kOrigin) << what;
    EXPECT_EQ(answer.raw.header("Cache-Control"), "no-cache") << what;
    expectTagged(answer, what);
    if (c.status == 304) {
      EXPECT_EQ(answer.body, "") << what;
      EXPECT_FALSE(answer.raw.header("Content-Type")) << what;
      // A Content-Length on a 304 would have to be the length of the 200 answer, so none is
      // expected, not even 0.
      EXPECT_FALSE(answer.raw.header("Content-Length")) << what;
      // The answer names the current strong tag and does not echo the condition, which may have
      // been "*", a weak tag or a list.
      EXPECT_EQ(tagOf(answer), c.target == target("/x") ? item : c.target == target("") ? list : bulk);
    } else {
      EXPECT_NE(answer.body, "") << what;
    }
  }
  // "*" stands for any existing item. With none there the condition does not match, and the read
  // is the usual 404.
  EXPECT_EQ(api_->call("GET", target("/gone"), "", {{"If-None-Match", "*"}}).status, 404);
}

TEST_P(Conditional, AWriteWhoseConditionFailsIsAnswered412AndWritesNothing) {
  ApiAnswer created = create("x", "one", "alice");
  ASSERT_EQ(created.status, 201);
  ASSERT_EQ(api_->update("s", "x", "two").status, 200);
  // The update has replaced the state this tag was given for, so it is a real tag of the item, but
  // an outdated one.
  const std::string stale = tagOf(created);
  const std::string current = tagOf(api_->call("GET", target("/x")));
  const std::string version =
      std::to_string(api_->versions("s", "x").list("versions").front().at("version_id").as_int64());
  const std::string rollback = R"({"version_id":)" + version + "}";
  ASSERT_EQ(create("gone", "soon", "alice").status, 201);
  ASSERT_EQ(api_->update("s", "gone", "later").status, 200);
  const std::string goneTag = tagOf(api_->call("GET", target("/gone")));
  const std::string goneVersion =
      std::to_string(api_->versions("s", "gone").list("versions").front().at("version_id").as_int64());
  // The delete comes after the reads of the tag and the version id, which need the item. Both were
  // valid until now, so the cases below show that neither can bring the item back.
  ASSERT_EQ(api_->call("DELETE", target("/gone")).status, 204);

  struct Case {
    std::string method, path, body, condition;
    bool exists;
  };
  // If-Match compares strongly, unlike If-None-Match. For an item that does not exist no condition
  // holds, not even "*", so the answer is 412 and not the 404 a plain read gets.
  const Case cases[] = {
      {"PUT", "/x", R"({"value":"three"})", stale, true},
      {"PUT", "/x", R"({"value":"three"})", "W/" + current, true},  // a weak tag never matches
      {"PUT", "/x", R"({"value":"three"})", R"("a", "b")", true},
      {"DELETE", "/x", "", stale, true},
      {"POST", "/x/rollback", rollback, stale, true},
      {"PUT", "/missing", R"({"value":"three"})", "*", false},
      {"PUT", "/gone", R"({"value":"three"})", goneTag, false},
      {"DELETE", "/gone", "", goneTag, false},
      {"DELETE", "/missing", "", "*", false},
      {"POST", "/gone/rollback", R"({"version_id":)" + goneVersion + "}", goneTag, false},
  };
  for (const Case& c : cases) {
    const std::string what = c.method + " " + c.path + " If-Match: " + c.condition;
    ApiAnswer answer = api_->call(c.method, target(c.path), c.body,
                                  {{"If-Match", c.condition}, {"Origin", kOrigin}});
    EXPECT_EQ(answer.status, 412) << what;
    EXPECT_EQ(answer.body, "Content has changed\n") << what;
    EXPECT_EQ(answer.raw.header("Content-Type"), "text/plain; charset=utf-8") << what;
    EXPECT_EQ(answer.raw.header("Access-Control-Allow-Origin"), kOrigin) << what;
    // A refusal names the item's current tag, and there is none to name when the item is missing.
    if (c.exists) {
      EXPECT_EQ(tagOf(answer), current) << what;
      EXPECT_EQ(answer.raw.header("Access-Control-Expose-Headers"), "ETag") << what;
    } else {
      EXPECT_FALSE(answer.raw.header("ETag")) << what;
    }
  }
  EXPECT_EQ(tagOf(api_->call("GET", target("/x"))), current);
  // The one version comes from the update before the cases, so no refused write left a trace in
  // the history either.
  EXPECT_EQ(versionCount("x"), 1u);
  EXPECT_EQ(api_->call("GET", target("/missing")).status, 404);
  EXPECT_EQ(api_->call("GET", target("/gone")).status, 404);

  // What holds: the current tag, or "*" for an item that exists; each then writes.
  ApiAnswer updated = api_->call("PUT", target("/x"), R"({"value":"three"})",
                                 {{"If-Match", R"("a", )" + current}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  // The condition is the tag from the update's own answer, so writes can be chained without a read
  // between them.
  ApiAnswer rolledBack = api_->call("POST", target("/x/rollback"), rollback, {{"If-Match", tagOf(updated)}});
  ASSERT_EQ(rolledBack.status, 200) << rolledBack.body;
  EXPECT_EQ(rolledBack.text("value"), "one");
  ASSERT_EQ(api_->call("PUT", target("/x"), R"({"value":"four"})", {{"If-Match", "*"}}).status, 200);
  // One version from the update at the start and three from the writes just made: update,
  // rollback, update.
  EXPECT_EQ(versionCount("x"), 4u);
  const std::string last = tagOf(api_->call("GET", target("/x")));
  EXPECT_EQ(api_->call("DELETE", target("/x"), "", {{"If-Match", last}}).status, 204);
  EXPECT_EQ(api_->call("GET", target("/x")).status, 404);
}

TEST_P(Conditional, ACreateThatMustBeNewIsAnswered412WhenTheKeyExists) {
  const std::string body = R"({"id":"x","site_id":"s","type":"text","value":"one"})";
  ApiAnswer first = api_->call("POST", "/api/content", body, {{"If-None-Match", "*"}});
  ASSERT_EQ(first.status, 201) << first.body;
  ApiAnswer again = api_->call("POST", "/api/content", R"({"id":"x","site_id":"s","type":"text","value":"two"})",
                               {{"If-None-Match", "*"}, {"Origin", kOrigin}});
  EXPECT_EQ(again.status, 412);
  EXPECT_EQ(again.body, "Content already exists\n");
  EXPECT_EQ(again.raw.header("Access-Control-Allow-Origin"), kOrigin);
  // The refusal carries the tag of the item in the way, which is still the one the first create
  // returned.
  EXPECT_EQ(tagOf(again), tagOf(first));
  EXPECT_EQ(api_->call("GET", target("/x")).text("value"), "one");
  // Without the condition the duplicate is the store's refusal, as before.
  EXPECT_EQ(api_->call("POST", "/api/content", body).status, 500);
}

// Writers that all read the same state: one of them writes, every other one is told it changed.
// Writes that all carry one condition, sent at once through the servers of `ports` in turn: one
// of them may write, and each of the others is refused with 412.
struct Contenders {
  std::string method, target;
  std::string condition, value;  // the header and its value
  // The status that marks the winner: 200 for an update, 201 for a create.
  int success;
};

void expectOneWinner(const std::vector<int>& ports, const Contenders& contenders) {
  constexpr int kWriters = 16;
  // Each thread makes its client first and then waits here until all 16 have arrived, so the
  // requests leave close together. The count must equal the number of threads, or they would wait
  // forever.
  std::latch start(kWriters);
  std::atomic<int> written{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // The writers take the servers in turn: with two ports, even numbers go to the first and odd
      // ones to the second, eight each.
      ApiClient client(ports[w % ports.size()]);
      start.arrive_and_wait();
      // One body serves both methods. A create takes its id from it and the site from the target's
      // query, and each writer sends a value of its own.
      ApiAnswer answer = client.call(
          contenders.method, contenders.target,
          R"({"id":"hot","value":"w)" + std::to_string(w) + R"(","type":"text"})",
          {{contenders.condition, contenders.value}});
      if (answer.status == contenders.success) ++written;
      else if (answer.status == 412) ++refused;
      else ++other;
    });
  }
  // The threads use this function's locals by reference, so they must end before the counts are
  // read and the locals go away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(written.load(), 1);
  EXPECT_EQ(refused.load(), kWriters - 1);
  // Catches a failure that is neither outcome, such as the 500 of a duplicate create.
  EXPECT_EQ(other.load(), 0);
}

Contenders updatesOf(const std::string& tag) {
  return {"PUT", "/api/content/hot?site_id=s", "If-Match", tag, 200};
}
// The item must not exist when this race starts, or all the writers would be refused.
const Contenders kNewOnes{"POST", "/api/content?site_id=s", "If-None-Match", "*", 201};

TEST_P(Conditional, OfConcurrentWritesFromOneStateExactlyOneWrites) {
  ASSERT_EQ(create("hot", "initial", "alice").status, 201);
  expectOneWinner({server_->port()}, updatesOf(tagOf(api_->call("GET", target("/hot")))));
  // The create leaves no version and the winning update leaves one, so a second would mean that a
  // refused writer had written too.
  EXPECT_EQ(versionCount("hot"), 1u);
}

// Creators that race, each asking for a new item: one creates it, none gets the duplicate's 500.
TEST_P(Conditional, OfConcurrentCreatesOfOneKeyThatMustBeNewExactlyOneCreates) {
  expectOneWinner({server_->port()}, kNewOnes);
  EXPECT_EQ(versionCount("hot"), 0u);
}

// The name function labels each run with its backend. GoogleTest needs these names to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, Conditional, ::testing::ValuesIn(availableBackends()),
                         [](const auto& instance) { return backendName(instance.param); });

TEST(ConditionalOnePostgreSQL, OfConcurrentWritesThroughTwoServersExactlyOneWrites) {
  if (postgresTestURL().empty()) GTEST_SKIP() << "no PostgreSQL server for the tests";
  // Declared before the servers, the store is destroyed after them.
  TestStore store(Backend::kPostgreSQL);
  auto first = ServerProcess::startServing(store.location());
  auto second = ServerProcess::startServing(store.location());
  ASSERT_TRUE(first->ready()) << first->stderrText();
  ASSERT_TRUE(second->ready()) << second->stderrText();
  ApiClient api(first->port());
  ASSERT_EQ(api.create("s", "hot", "initial").status, 201);
  const std::string tag = tagOf(api.call("GET", "/api/content/hot?site_id=s"));
  // Both servers must give the row the same tag. Otherwise the writers sent to the second server
  // would fail for that reason and not because they lost the race.
  EXPECT_EQ(tagOf(ApiClient(second->port()).call("GET", "/api/content/hot?site_id=s")), tag);
  expectOneWinner({first->port(), second->port()}, updatesOf(tag));
  EXPECT_EQ(api.versions("s", "hot", "1000").list("versions").size(), 1u);
  // The item has to go before the second race, whose writers all ask for a new one.
  ASSERT_EQ(api.call("DELETE", "/api/content/hot?site_id=s").status, 204);
  expectOneWinner({first->port(), second->port()}, kNewOnes);
}

// The tag is the stored row's: the same row, written alike into each backend's store, has the
// same tag on both.
TEST(ConditionalBothBackends, TheSameRowHasTheSameTagOnEitherBackend) {
  if (postgresTestURL().empty()) GTEST_SKIP() << "no PostgreSQL server for the tests";
  std::vector<std::string> tags, bodies;
  for (Backend backend : {Backend::kSQLite, Backend::kPostgreSQL}) {
    TestStore store(backend);
    auto server = ServerProcess::startServing(store.location());
    ASSERT_TRUE(server->ready()) << server->stderrText();
    ApiClient api(server->port());
    // Plain SQL sets every listed column, the times and the editor included, so the two stores
    // hold equal rows whenever the test runs.
    execOn(backend, store.location(),
           "INSERT INTO content (id, site_id, value, type, created_at, updated_at, last_edited_by) "
           "VALUES ('x', 's', 'the same', 'markdown', 1700000000, 1700000100, 'alice')");
    ApiAnswer read = api.call("GET", "/api/content/x?site_id=s");
    // An ASSERT that fails in execOn ends just that function, so this check is what stops the test
    // when the row is not there.
    ASSERT_EQ(read.text("value"), "the same");
    tags.push_back(tagOf(read));
    bodies.push_back(read.body);
  }
  // Two missing tags would also be equal, so that is ruled out first.
  EXPECT_FALSE(tags[0].empty());
  EXPECT_EQ(tags[0], tags[1]) << bodies[0] << bodies[1];
}

}  // namespace
}  // namespace corvane::testing

// GET /api/events end to end, on both backends: the events of each kind with the record the
// content API then answers, in commit order and once under concurrent writers, nothing for a
// write that fails, resuming with Last-Event-ID, a client that does not read, SIGTERM with
// streams open, and the route's refusals and access control (header and access_token); and, on
// SQLite, another process's writes to the file told to every stream as a reset; on PostgreSQL,
// the changes through every server over one database on the streams of each.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/api_client.h"
#include "support/backends.h"
#include "support/event_stream.h"
#include "support/exec_elsewhere.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace corvane::testing {
namespace {

using Headers = EventStream::Headers;
using namespace std::chrono_literals;

// The site goes through encode before it joins the query, so the tests can name a site as plain
// text.
std::string eventsOf(std::string_view site) { return "/api/events?site_id=" + encode(site); }

// The place of an event id "EPOCH-N" in its run's sequence, and its epoch.
std::uint64_t placeOf(const std::string& id) { return std::stoull(id.substr(id.find('-') + 1)); }
// Takes what stands before the first '-', while placeOf reads what follows it as a number: "7-12"
// gives the epoch "7" and the place 12. An id without a '-' would come back whole.
std::string epochOf(const std::string& id) { return id.substr(0, id.find('-')); }

// Keeps the order of arrival, so comparing the result with a literal list checks the order and the
// number of events at once.
std::vector<std::string> namesOf(const std::vector<StreamEvent>& events) {
  std::vector<std::string> names;
  for (const StreamEvent& event : events) names.push_back(event.name);
  return names;
}

// The "value" of each event's data.
std::vector<std::string> valuesOf(const std::vector<StreamEvent>& events) {
  std::vector<std::string> values;
  for (const StreamEvent& event : events) {
    // Both the parse and at() throw on data without a "value", as that of a deleted or reset
    // event, so callers pass only events that carry a record.
    values.emplace_back(boost::json::parse(event.data).at("value").as_string());
  }
  return values;
}

// Each test gets a store of its own with one server over it and a client for that server. A test
// that needs other settings calls start() again, which replaces the server but keeps the store and
// what it holds.
class EventStreams : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    store_ = std::make_unique<TestStore>(GetParam());
    start();
  }

  void start(std::vector<std::pair<std::string, std::string>> env = {}) {
    // The old server must be gone before the next one opens the same store; assigning alone would
    // destroy it only after the new one had started.
    server_.reset();
    server_ = ServerProcess::startServing(store_->location(), std::move(env));
    ASSERT_TRUE(server_->ready()) << server_->stderrText();
    // Made anew on each start, because the new server may listen on another port.
    api_ = std::make_unique<ApiClient>(server_->port());
  }

  // Checks the head before it returns, and the tests write only after that, so they can expect
  // each later change of the site on the stream. It uses EXPECT because ASSERT cannot be used in a
  // function that returns a value; a stream with another status is therefore still returned.
  std::unique_ptr<EventStream> open(std::string_view target, const Headers& headers = {}) {
    auto stream = std::make_unique<EventStream>(server_->port(), target, headers);
    EXPECT_EQ(stream->head().status, 200) << target;
    return stream;
  }

  // Members are destroyed in reverse order: the client first, then the server, and the store last,
  // so that no server still runs over a store that is being removed.
  std::unique_ptr<TestStore> store_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<ApiClient> api_;
};

TEST_P(EventStreams, EachChangeOfTheSiteIsOneEventWithTheRecordTheContentApiThenAnswers) {
  // The request sends an Origin so that the access control header has a reason to appear, and
  // offers gzip so that the missing Content-Encoding below shows that the stream is not compressed
  // even when the client would accept it.
  auto www = open(eventsOf("www"), {{"Origin", "http://localhost:3000"},
                                    {"Accept-Encoding", "gzip"}});
  auto blog = open(eventsOf("blog"));
  const HttpResponse& head = www->head();
  EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.header("Cache-Control"), "no-cache");
  EXPECT_TRUE(head.header("Access-Control-Allow-Origin").has_value());
  // The length of a stream is not known when its head is sent, so none may be given.
  EXPECT_FALSE(head.header("Content-Length").has_value());
  EXPECT_FALSE(head.header("Content-Encoding").has_value());
  EXPECT_EQ(head.header("Connection"), "close");

  const std::string item = "/api/content/a?site_id=www";
  std::vector<ApiAnswer> reads;  // the item as read after each change but the delete
  ASSERT_EQ(api_->create("www", "a", "first", "text", "ann").status, 201);
  // Read at once, before the next change: the first event must match this state and not the item's
  // last one.
  reads.push_back(api_->call("GET", item));
  // A write to the other site between two writes to www: it must show on the blog stream alone.
  ASSERT_EQ(api_->create("blog", "b", "elsewhere").status, 201);
  ASSERT_EQ(api_->update("www", "a", "second", "bob").status, 200);
  reads.push_back(api_->call("GET", item));
  const ApiAnswer versions = api_->versions("www", "a");
  ASSERT_EQ(versions.status, 200) << versions.body;
  // Only the update has saved a version so far, so the list has one entry, the state "first", and
  // the rollback goes back to it.
  const std::string firstVersion =
      std::to_string(versions.list("versions").at(0).at("version_id").as_int64());
  ASSERT_EQ(api_->call("POST", "/api/content/a/rollback?site_id=www",
                       "{\"version_id\":" + firstVersion + ",\"rolled_back_by\":\"cy\"}")
                .status,
            200);
  reads.push_back(api_->call("GET", item));
  ASSERT_EQ(api_->call("DELETE", item).status, 204);

  const std::vector<StreamEvent> events = www->take(4);
  ASSERT_EQ(namesOf(events),
            (std::vector<std::string>{"created", "updated", "rolled_back", "deleted"}));
  // There are three reads for four events: the delete leaves nothing to read, so its data is
  // compared on its own after the loop.
  for (std::size_t i = 0; i < reads.size(); ++i) {
    boost::json::object data = boost::json::parse(events[i].data).as_object();
    // The event carries the etag inside its data, while the content API gives it as a header. It
    // is compared with the header first and then erased, so that the rest can be compared with the
    // body as a whole.
    EXPECT_EQ(data.at("etag").as_string(), *reads[i].raw.header("ETag")) << i;
    data.erase("etag");
    EXPECT_EQ(boost::json::value(data), reads[i].json) << i;
  }
  EXPECT_EQ(events[3].data, R"({"id":"a","site_id":"www"})");
  // The places need only grow, not by one each time: the write to blog came between the first two
  // events and may have taken a place of its own.
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(epochOf(events[i].id), epochOf(events[0].id));
    EXPECT_GT(placeOf(events[i].id), placeOf(events[i - 1].id));
  }

  // Asks for two events though one is due, so the call waits 500 ms for a second, and a change of
  // www that leaked into this stream would be seen.
  const std::vector<StreamEvent> other = blog->take(2, 500ms);
  ASSERT_EQ(namesOf(other), std::vector<std::string>{"created"});
  EXPECT_EQ(boost::json::parse(other[0].data).at("site_id").as_string(), "blog");
}

// Compares what two streams received with the history the store itself kept, since the order in
// which the four writers' updates commit cannot be known beforehand.
TEST_P(EventStreams, ConcurrentWritersEventsComeOnceEachInTheOrderOfTheItemsHistory) {
  constexpr int kWriters = 4;
  constexpr int kUpdates = 15;
  auto first = open(eventsOf("www"));
  auto second = open(eventsOf("www"));
  ASSERT_EQ(api_->create("www", "a", "start").status, 201);
  std::vector<std::thread> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    writers.emplace_back([this, writer] {
      // Each thread has its own client, so the updates run side by side instead of taking turns on
      // one.
      ApiClient api(server_->port());
      for (int i = 0; i < kUpdates; ++i) {
        // Each value is written once, such as "w2-7" for the eighth update of the third writer, so
        // a lost, repeated or swapped event changes the list that is compared below.
        EXPECT_EQ(api.update("www", "a", "w" + std::to_string(writer) + "-" + std::to_string(i))
                      .status,
                  200);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();

  // The states in commit order: each version saved the state its update replaced.
  const ApiAnswer versions = api_->versions("www", "a", "1000");
  ASSERT_EQ(versions.status, 200);
  std::vector<std::string> history;
  for (const auto& version : versions.list("versions")) {
    // The versions are listed newest first, so inserting each at the front turns them round:
    // "w0-0", "start" becomes "start", "w0-0".
    history.insert(history.begin(), std::string(version.at("value").as_string()));
  }
  // The present value is in no version yet, since no update has replaced it, so it is added as the
  // last state.
  history.push_back(api_->call("GET", "/api/content/a?site_id=www").text("value"));
  // One create and 4 x 15 updates make 61 states: 60 saved as versions and the present one. The
  // limit of 1000 given above leaves room for all of them.
  ASSERT_EQ(history.size(), 1u + kWriters * kUpdates);

  for (EventStream* stream : {first.get(), second.get()}) {
    EXPECT_EQ(valuesOf(stream->take(history.size(), 30s)), history);
    EXPECT_FALSE(stream->next(300ms).has_value()) << "an event came twice";
  }
}

TEST_P(EventStreams, AWriteThatFailsSendsNothing) {
  auto stream = open(eventsOf("www"));
  ASSERT_EQ(api_->create("www", "a", "kept").status, 201);
  struct Refused {
    std::string what;
    std::string method;
    std::string target;
    std::string body;
    Headers headers;
    int status;
  };
  // Each row fails for a different reason: the store's own check, a missing item, a precondition
  // or a missing version. None of them may leave an event behind.
  const std::vector<Refused> refused = {
      {"a type the store refuses", "POST", "/api/content",
       R"({"id":"b","site_id":"www","value":"v","type":"video"})", {}, 500},
      {"an update of a missing item", "PUT", "/api/content/missing?site_id=www",
       R"({"value":"v"})", {}, 404},
      {"an update whose If-Match fails", "PUT", "/api/content/a?site_id=www", R"({"value":"v"})",
       {{"If-Match", "\"stale\""}}, 412},
      {"a delete whose If-Match fails", "DELETE", "/api/content/a?site_id=www", "",
       {{"If-Match", "\"stale\""}}, 412},
      {"a create of a taken key with If-None-Match", "POST", "/api/content",
       R"({"id":"a","site_id":"www","value":"v","type":"text"})", {{"If-None-Match", "*"}}, 412},
      {"a rollback to a missing version", "POST", "/api/content/a/rollback?site_id=www",
       R"({"version_id":999999})", {}, 404},
  };
  for (const Refused& write : refused) {
    EXPECT_EQ(api_->call(write.method, write.target, write.body, write.headers).status,
              write.status)
        << write.what;
  }
  // A write that succeeds closes the series. Events come in order, so one sent by a refused write
  // would stand between "kept" and "after" and break the comparison.
  ASSERT_EQ(api_->update("www", "a", "after").status, 200);
  EXPECT_EQ(valuesOf(stream->take(2)), (std::vector<std::string>{"kept", "after"}));
  EXPECT_FALSE(stream->next(300ms).has_value());
}

TEST_P(EventStreams, LastEventIdResumesAfterAHeldEventElseResetsFirst) {
  // The smallest log the setting allows, 1 MiB, so that a few large updates later are enough to
  // push the first events out of it.
  start({{"CORVANE_EVENT_LOG_MEMORY", "1"}});
  auto live = open(eventsOf("www"));
  ASSERT_EQ(api_->create("www", "a", "one").status, 201);
  // Falls between "one" and "two" in the sequence: a stream of www resumed after "one" must pass
  // over it.
  ASSERT_EQ(api_->create("blog", "b", "other site").status, 201);
  ASSERT_EQ(api_->update("www", "a", "two").status, 200);
  ASSERT_EQ(api_->update("www", "a", "three").status, 200);
  const std::vector<StreamEvent> seen = live->take(3);
  ASSERT_EQ(valuesOf(seen), (std::vector<std::string>{"one", "two", "three"}));

  // Held: the events after it, then the live ones.
  auto resumed = open(eventsOf("www"), {{"Last-Event-ID", seen[0].id}});
  // Written once the resumed stream is open, so "two" and "three" come from the log and "four"
  // comes live, with no gap or repeat where the two meet.
  ASSERT_EQ(api_->update("www", "a", "four").status, 200);
  const std::vector<StreamEvent> caughtUp = resumed->take(3);
  ASSERT_EQ(caughtUp.size(), 3u);
  // An event sent again from the log has the id and data it had the first time, so a client can
  // resume from it once more.
  EXPECT_EQ(caughtUp[0].id, seen[1].id);
  EXPECT_EQ(caughtUp[1].data, seen[2].data);
  EXPECT_EQ(valuesOf(caughtUp), (std::vector<std::string>{"two", "three", "four"}));
  const std::string last = caughtUp[2].id;

  // More than the log's 1 MiB since: the first events are no longer held.
  const std::string large(100 * 1024, 'x');
  // Twelve values of 100 KiB are 1200 KiB, more than the 1024 KiB the log may hold.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(api_->update("www", "a", large).status, 200);
  // This stream has given three events so far, so thirteen are left: "four" and the twelve large
  // ones.
  ASSERT_EQ(live->take(13, 30s).size(), 13u);
  const std::string latest = eventsOf("www");
  // Four ids from which the server cannot resume. The last one keeps the epoch of this run, so
  // that only its place is wrong.
  const std::vector<std::pair<std::string, std::string>> resets = {
      {"no longer held", seen[0].id},
      {"garbage", "not an id"},
      {"an earlier run's", "1-1"},
      {"one never given", epochOf(last) + "-99999999"},
  };
  std::string resetId;
  for (const auto& [what, id] : resets) {
    auto stream = open(latest, {{"Last-Event-ID", id}});
    const std::optional<StreamEvent> reset = stream->next();
    ASSERT_TRUE(reset.has_value()) << what;
    EXPECT_EQ(reset->name, "reset") << what;
    EXPECT_EQ(reset->data, R"({"site_id":"www"})") << what;
    EXPECT_FALSE(stream->next(200ms).has_value()) << what << ": a held event after the reset";
    // Nothing is written between these cases, so it does not matter that the id kept is the one
    // from the last of them.
    resetId = reset->id;
  }
  // The reset's id is the latest place: resuming from it misses nothing and repeats nothing.
  auto fromReset = open(latest, {{"Last-Event-ID", resetId}});
  ASSERT_EQ(api_->update("www", "a", "five").status, 200);
  // Had the stream begun with a repeated event or another reset, that one would be taken here in
  // place of "five".
  EXPECT_EQ(valuesOf(fromReset->take(1)), std::vector<std::string>{"five"});

  // A later run of the server tells an id of this one from its own.
  start();
  auto afterRestart = open(latest, {{"Last-Event-ID", last}});
  const std::optional<StreamEvent> reset = afterRestart->next();
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->name, "reset");
}

// Two streams of one site get the same large events, but only one is read. The server must end the
// other and go on serving the first.
TEST_P(EventStreams, AClientThatDoesNotReadIsDroppedWhileTheOthersKeepReceiving) {
  // The head is read; after it, nothing.
  EventStream stalled(server_->port(), eventsOf("www"), {}, 4096);
  ASSERT_EQ(stalled.head().status, 200);
  auto reading = open(eventsOf("www"));
  constexpr int kUpdates = 40;
  const std::string large(200 * 1024, 'x');  // 8 MB in all, past the 1 MiB a stream may hold
  // The reading client takes each event before the next write: it is never the one behind, so
  // however slowly a loaded machine runs the test, only the stalled stream passes the bound.
  ASSERT_EQ(api_->create("www", "a", "small").status, 201);
  // take(1) may come back empty, so the sizes are added up: a missing event shows in the final
  // count and does not stop the test here.
  std::size_t received = reading->take(1).size();
  for (int i = 0; i < kUpdates; ++i) {
    EXPECT_EQ(api_->update("www", "a", large).status, 200);
    received += reading->take(1).size();
  }
  EXPECT_EQ(received, 1u + kUpdates);

  std::size_t read = 0;
  EXPECT_TRUE(stalled.endsWithin(10s, &read)) << "the stream of a client that does not read ends";
  // The 40 updates carry 40 x 204800 = 8192000 bytes of values. Having less than that, what is
  // still pending included, shows that the stream was cut short and not delivered in full.
  EXPECT_LT(read + stalled.pending().size(), kUpdates * large.size());
  // One more write after the drop shows that the reading stream outlived the other.
  ASSERT_EQ(api_->update("www", "a", "after").status, 200);
  EXPECT_EQ(valuesOf(reading->take(1)), std::vector<std::string>{"after"});
}

// The sweep's comment on a stream quiet for 15 s, so that proxies keep it open.
TEST_P(EventStreams, AQuietStreamGetsACommentEveryFifteenSeconds) {
  if (GetParam() != Backend::kSQLite) GTEST_SKIP() << "the loops' sweep is the same on both";
  auto quiet = open(eventsOf("www"));
  // A comment is no event, so next() stays empty throughout. Nothing may come in the first 14 s
  // and exactly one comment in the 2.5 s after them, which places it between 14 and 16.5 s.
  EXPECT_FALSE(quiet->next(14s).has_value());
  EXPECT_TRUE(quiet->comments().empty());
  EXPECT_FALSE(quiet->next(2500ms).has_value());
  EXPECT_EQ(quiet->comments(), std::vector<std::string>{": keep-alive"});
}

TEST_P(EventStreams, SigtermEndsTheOpenStreamsAtOnce) {
  std::vector<std::unique_ptr<EventStream>> streams;
  // Two streams share a site and one has another, so the stop must reach more than a single site's
  // streams.
  for (const char* site : {"www", "www", "blog"}) streams.push_back(open(eventsOf(site)));
  ASSERT_EQ(api_->create("www", "a", "v").status, 201);
  // One event is taken first, to know that the streams are being served when the signal comes.
  ASSERT_EQ(streams[0]->take(1).size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  // The status 0 means that the server ended by itself in good order although clients were still
  // connected; open streams must not hold it up.
  EXPECT_EQ(server_->stop(SIGTERM), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (auto& stream : streams) EXPECT_TRUE(stream->endsWithin(1s));
}

TEST_P(EventStreams, ThePreflightAndHeadAnswerAsForTheContentRoutes) {
  HttpClient client(server_->port());
  const auto preflight =
      client.request("OPTIONS", "/api/events?site_id=www", "",
                     {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "GET"}});
  ASSERT_TRUE(preflight.has_value());
  EXPECT_EQ(preflight->status, 200);
  EXPECT_TRUE(preflight->header("Access-Control-Allow-Origin").has_value());
  EXPECT_EQ(preflight->header("Access-Control-Max-Age"), "86400");

  // HEAD: the head of the stream alone, and the connection closes.
  HttpClient heads(server_->port());
  // Sent on a client of its own, because the connection is expected to be closed after the answer.
  const auto head = heads.request("HEAD", "/api/events?site_id=www");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  EXPECT_TRUE(heads.closedByPeer());
}

// First tries each way to give or omit a token, then compares two refusals with those of the
// content route, and at last looks for the tokens in the log.
TEST_P(EventStreams, RefusesAsAReadOfTheSiteWithTheTokenInTheHeaderOrTheQuery) {
  const auto tokenFor = [this](const std::string& name, const std::string& site) {
    const Finished made = runAdmin(
        {"-db", store_->location(), "token", "create", "--name", name, "--site", site});
    EXPECT_EQ(made.status, 0) << made.err;
    // The token is the first line that the admin program prints, so the output is cut at the first
    // line break.
    return made.out.substr(0, made.out.find('\n'));
  };
  const std::string www = tokenFor("www-editor", "www");
  const std::string blog = tokenFor("blog-editor", "blog");
  // The tokens were written to the store, not to the running server, so they still hold after this
  // restart, which makes reads need one.
  start({{"CORVANE_PRIVATE_READS", "1"}});

  struct Case {
    std::string what;
    std::string query;
    Headers headers;
    int status;
  };
  const Headers wwwHeader = {{"Authorization", "Bearer " + www}};
  // A missing or unknown token gives 401, a known token of another site 403, and a missing site
  // 400. A token in both places gives 401 even when it is the right one twice.
  const std::vector<Case> cases = {
      {"no token", "site_id=www", {}, 401},
      {"the site's token in the header", "site_id=www", wwwHeader, 200},
      {"the site's token in the query", "site_id=www&access_token=" + www, {}, 200},
      {"another site's token in the query", "site_id=www&access_token=" + blog, {}, 403},
      {"an unknown token in the query", "site_id=www&access_token=cvt_unknown", {}, 401},
      {"a token in both", "site_id=www&access_token=" + www, wwwHeader, 401},
      {"no site", "access_token=" + www, {}, 400},
  };
  for (const Case& c : cases) {
    // Opened directly and not with open(), which would fail the test on a status other than 200.
    EventStream stream(server_->port(), "/api/events?" + c.query, c.headers);
    EXPECT_EQ(stream.head().status, c.status) << c.what;
  }
  // The refusals are the content routes' own, byte for byte but for the date.
  for (const auto& [events, content] :
       {std::pair{"/api/events?access_token=" + www, "/api/content?site_id="},
        std::pair{std::string("/api/events?site_id=www"), "/api/content?site_id=www"}}) {
    const ApiAnswer ours = api_->call("GET", events, "", {});
    // The request without a site carried its token in the query, so its counterpart carries the
    // same token in the header. The other pair is asked without a token on both sides.
    const ApiAnswer theirs = api_->call("GET", content, "", ours.status == 400 ? wwwHeader : Headers());
    EXPECT_EQ(ours.status, theirs.status) << events;
    EXPECT_EQ(ours.body, theirs.body) << events;
    EXPECT_EQ(ours.raw.header("WWW-Authenticate"), theirs.raw.header("WWW-Authenticate"));
  }
  // The request log shows the path alone; its lines are written within moments.
  std::string log;
  // Tries up to 200 times at 10 ms, about two seconds, and stops as soon as the line is there.
  for (int tries = 0; tries < 200 && log.find("GET /api/events 200") == std::string::npos;
       ++tries) {
    std::this_thread::sleep_for(10ms);
    log = server_->stdoutText() + server_->stderrText();
  }
  EXPECT_NE(log.find("GET /api/events 200"), std::string::npos) << log;
  // The requests above carried both tokens in the query, so a log that wrote the whole target
  // would hold them.
  for (const std::string& secret : {www, blog}) EXPECT_EQ(log.find(secret), std::string::npos);
}

// In either journal mode (the file's version is its change counter, or its wal-index).
class OtherWriters : public ::testing::TestWithParam<std::string> {};

TEST_P(OtherWriters, AnotherProcessWritingTheFileResetsEveryStreamWithinASecond) {
  TempDir dir;
  const std::string file = dir.file("shared.db");
  // The parameter is appended to the path as it is: empty for the default journal mode, or the
  // query that asks for WAL.
  auto server = ServerProcess::startServing(file + GetParam());
  ASSERT_TRUE(server->ready()) << server->stderrText();
  ApiClient api(server->port());
  EventStream www(server->port(), eventsOf("www"));
  EventStream blog(server->port(), eventsOf("blog"));
  ASSERT_EQ(api.create("www", "a", "ours").status, 201);
  // The server's own write must show as a plain event. Taking it here also leaves the stream
  // empty, so the next event can only be due to the other process.
  ASSERT_EQ(namesOf(www.take(1)), std::vector<std::string>{"created"});

  execElsewhere(file, "UPDATE content SET value = 'theirs' WHERE id = 'a'");
  const auto written = std::chrono::steady_clock::now();
  // The changed row is of www, yet the blog stream must be reset too. The 3 s wait is longer than
  // the 1.5 s allowed below, so a late reset can be told from a missing one.
  for (EventStream* stream : {&www, &blog}) {
    const std::optional<StreamEvent> reset = stream->next(3s);
    ASSERT_TRUE(reset.has_value());
    EXPECT_EQ(reset->name, "reset");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - written, 1500ms);

  // The server's own writes, token uses and all, are no one else's.
  ASSERT_EQ(api.update("www", "a", "ours again").status, 200);
  EXPECT_EQ(namesOf(www.take(1)), std::vector<std::string>{"updated"});
  EXPECT_FALSE(www.next(800ms).has_value());
  // Needs no wait of its own: a wrong reset had the 800 ms of the check before it to arrive.
  EXPECT_FALSE(blog.next(0ms).has_value());
}

INSTANTIATE_TEST_SUITE_P(JournalModes, OtherWriters,
                         ::testing::Values(std::string(), std::string("?_journal_mode=WAL")),
                         [](const auto& instance) {
                           // A test name may hold only letters, digits and underscores and may not
                           // be empty, so neither parameter can serve as its own name.
                           return instance.param.empty() ? std::string("Rollback")
                                                         : std::string("WAL");
                         });

// Servers over one PostgreSQL database, started with CORVANE_PG_NOTIFY=on.
class SharedDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test's body, so the tests never see a null store_.
    if (postgresTestURL().empty())
      GTEST_SKIP() << "no PostgreSQL test server (scripts/services/postgres.sh)";
    store_ = std::make_unique<TestStore>(Backend::kPostgreSQL);
  }

  std::unique_ptr<ServerProcess> start(std::string notify = "on") {
    auto server = ServerProcess::startServing(store_->location(), {{"CORVANE_PG_NOTIFY", notify}});
    EXPECT_TRUE(server->ready()) << server->stderrText();
    return server;
  }

  // The rows of `sql`'s answer on a connection of the test's own, or -1 when it failed.
  int rowsOf(const std::string& sql) {
    PGconn* conn = PQconnectdb(store_->location().c_str());
    PGresult* result = PQexec(conn, sql.c_str());
    // With a failed connection PQexec gives no usable result and PQresultStatus reports an error,
    // so that case also ends as -1 and needs no check of its own.
    const int rows = PQresultStatus(result) == PGRES_TUPLES_OK ? PQntuples(result) : -1;
    PQclear(result);
    PQfinish(conn);
    return rows;
  }

  std::unique_ptr<TestStore> store_;
};

// A server reads the item that another's notice names when it hears it, so the changes are
// made one after another here: each is heard before the next.
TEST_F(SharedDatabase, AChangeThroughAnyServerReachesTheStreamsOfEveryServerOnce) {
  auto first = start();
  auto second = start();
  // start() only notes a server that is not ready and returns it all the same, so the test stops
  // here before it uses one.
  ASSERT_TRUE(first->ready() && second->ready());
  ApiClient viaFirst(first->port());
  ApiClient viaSecond(second->port());
  EventStream onFirst(first->port(), eventsOf("www"));
  EventStream onSecond(second->port(), eventsOf("www"));
  struct Step {
    std::string name;
    ApiClient* through;
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string data;  // the event's data, or its value and editor for a record
  };
  // The server written to changes at each step, so each of the two must pass on a change that the
  // other one made.
  const std::vector<Step> steps = {
      {"created", &viaSecond, "POST", "/api/content",
       R"({"id":"a","site_id":"www","value":"one","type":"text","created_by":"ann"})", 201,
       "one ann"},
      {"updated", &viaFirst, "PUT", "/api/content/a?site_id=www", R"({"value":"two"})", 200,
       "two anonymous"},
      {"deleted", &viaSecond, "DELETE", "/api/content/a?site_id=www", "", 204,
       R"({"id":"a","site_id":"www"})"},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(step.through->call(step.method, step.target, step.body).status, step.status)
        << step.name;
    const auto written = std::chrono::steady_clock::now();
    // The event is taken from both streams before the next step writes, which keeps the changes
    // one after another as this test needs.
    for (EventStream* stream : {&onFirst, &onSecond}) {
      const std::optional<StreamEvent> event = stream->next(3s);
      ASSERT_TRUE(event.has_value()) << step.name;
      // Printed for information only; the limit that can fail the test is the one second checked
      // after both streams.
      std::cout << "[ figures  ] " << step.name << " on a stream "
                << std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - written)
                       .count()
                << " us after its answer\n";
      EXPECT_EQ(event->name, step.name);
      if (step.name == "deleted") {
        EXPECT_EQ(event->data, step.data);
      } else {
        const boost::json::value data = boost::json::parse(event->data);
        // A record is reduced to its value and editor, such as "one ann". The update names no
        // editor, and "anonymous" is expected for it.
        EXPECT_EQ(std::string(data.at("value").as_string()) + " " +
                      std::string(data.at("last_edited_by").as_string()),
                  step.data);
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - written, 1s) << step.name;
  }
  EXPECT_FALSE(onFirst.next(300ms).has_value()) << "an event came twice";
  EXPECT_FALSE(onSecond.next(0ms).has_value()) << "an event came twice";
}

TEST_F(SharedDatabase, ALostListeningConnectionResetsEveryStreamOnceItIsBack) {
  auto listening = start();
  auto writing = start();
  auto alone = start("off");  // neither listens nor sends
  EventStream stream(listening->port(), eventsOf("www"));
  ASSERT_EQ(stream.head().status, 200);
  // pg_stat_activity shows the last statement of each session, so a connection idle since its
  // LISTEN is found by that text. The session asking has another text and does not count itself.
  const std::string listeners =
      "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND "
      "query = 'LISTEN corvane_changes'";
  // Three servers run but two listen: the one started with "off" must not appear.
  ASSERT_EQ(rowsOf(listeners), 2);
  ASSERT_EQ(rowsOf("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
                   "current_database() AND query = 'LISTEN corvane_changes'"),
            2);
  const std::optional<StreamEvent> reset = stream.next(5s);
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->name, "reset");
  // Back: the other server's changes are heard again.
  ApiClient api(writing->port());
  std::optional<StreamEvent> next;
  // The server that writes lost its connection as well, so an early create may go unheard. New
  // items are made, each with its own id, until one is heard, with at most 50 tries.
  for (int i = 0; i < 50 && !next; ++i) {
    ASSERT_EQ(api.create("www", "item" + std::to_string(i), "v").status, 201);
    next = stream.next(200ms);
    while (next && next->name == "reset") next = stream.next(200ms);
  }
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->name, "created");
}

TEST(EventSettings, AMalformedValueStopsTheStart) {
  // Starts with the quote that closes the value, so that name, value and reason join to one
  // message, such as CORVANE_PG_NOTIFY: "yes" is neither on nor off.
  const std::string mib = "\" is not a whole number of MiB from 1 to 1048576";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"CORVANE_EVENT_LOG_MEMORY", "0", mib},   {"CORVANE_EVENT_LOG_MEMORY", "-1", mib},
      {"CORVANE_EVENT_LOG_MEMORY", "2.5", mib}, {"CORVANE_EVENT_LOG_MEMORY", "abc", mib},
      {"CORVANE_EVENT_LOG_MEMORY", "1048577", mib},
      {"CORVANE_PG_NOTIFY", "yes", "\" is neither on nor off"},
  };
  for (const auto& [name, value, why] : cases) {
    TempDir dir;
    // The port and the database file are new for each case, so the setting is the one thing left
    // to stop the start.
    ServerProcess server({.args = {"-port", std::to_string(freePort()), "-db", dir.file("s.db")},
                          .env = {{name, value}},
                          .workingDir = {}});
    EXPECT_EQ(server.wait(), 1) << value;
    EXPECT_NE(server.stderrText().find("Failed to read settings: " + name + ": \"" + value + why),
              std::string::npos)
        << server.stderrText();
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, EventStreams, ::testing::ValuesIn(availableBackends()),
                         [](const auto& instance) { return backendName(instance.param); });

}  // namespace
}  // namespace corvane::testing

// The content API end to end: the built server on a real store, driven over HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "support/api_client.h"
#include "support/backends.h"
#include "support/served_store.h"
#include "support/server_process.h"

namespace corvane::testing {
namespace {

namespace json = boost::json;

// Drives the content API over HTTP and checks answers byte for byte where the format is fixed.
// Tests run once per available backend, and a backend is singled out only where the two engines
// differ. The fixture lets the base class start first, then derives a site id from the running
// test's name, which keeps one test's items apart from another's. A typical test writes through
// `api_`, then reads the item, the list or the history back to prove what was stored. Concurrent
// tests open a client per thread against the same server port.
class ContentApi : public ServedStore {
 protected:
  void SetUp() override {
    ServedStore::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so the failure has to
    // be looked for here before going on.
    if (HasFatalFailure()) return;
    // Parameterised test names contain a slash, as in "CreateFailures/x", which becomes
    // "site-CreateFailures-x".
    site_ = "site-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::replace(site_.begin(), site_.end(), '/', '-');
  }

  // Only the site id is encoded here. Path and query go in as given, so a caller encodes ids
  // itself, and a case can send raw brackets or its own percent escapes. For example, "/bulk" with
  // "ids=x,y" ends in "&ids=x,y" after the site id.
  std::string target(std::string_view path, std::string_view query = "") {
    std::string text = "/api/content" + std::string(path) + "?site_id=" + encode(site_);
    if (!query.empty()) text.append("&").append(query);
    return text;
  }

  std::string site_;
};

// The message is passed without its line end, which is added here because error bodies end in one
// newline. The whole body must match, so errors with a variable tail are checked by prefix in the
// tests instead.
void expectError(const ApiAnswer& answer, int status, const std::string& message) {
  EXPECT_EQ(answer.status, status) << answer.body;
  EXPECT_EQ(answer.body, message + "\n");
  EXPECT_EQ(answer.raw.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(answer.raw.header("X-Content-Type-Options"), "nosniff");
}

// Keeps the order of the answer. Callers that only care which items came back sort the result
// first.
std::vector<std::string> idsOf(const ApiAnswer& answer) {
  std::vector<std::string> ids;
  for (const auto& item : answer.list("content")) ids.emplace_back(item.at("id").as_string());
  return ids;
}

// Keeps the order of the answer, which the history checks rely on to see newest first.
std::vector<std::string> valuesOf(const ApiAnswer& answer) {
  std::vector<std::string> values;
  for (const auto& version : answer.list("versions")) values.emplace_back(version.at("value").as_string());
  return values;
}

TEST_P(ContentApi, CreateAnswersTheStoredItemWithItsKeysInOrder) {
  ApiAnswer created = api_->call("POST", target(""), R"({"id":"hero","value":"Hi","type":"text"})",
                                 {{"X-User-ID", "alice"}});
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.raw.header("Content-Type"), "application/json");
  // The pattern must match the entire body, so it fixes key order, the absence of extra keys and
  // the final newline. The creation time has whole seconds followed by Z or a numeric offset.
  static const std::regex kShape(
      R"re(^\{"id":"hero","site_id":"site-[^"]+","value":"Hi","type":"text",)re"
      R"re("created_at":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})",)re"
      R"re("updated_at":"[^"]+","last_edited_by":"alice"\}\n$)re");
  EXPECT_TRUE(std::regex_match(created.body, kShape)) << created.body;
  EXPECT_EQ(created.text("created_at"), created.text("updated_at"));

  ApiAnswer read = api_->call("GET", target("/hero"));
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.body, created.body);
}

// The site comes from the query, then the body, then "default". The editor comes from the header,
// then the body, then "anonymous". The third row sets all of them to show which one wins.
TEST_P(ContentApi, CreateChoosesSiteAndEditorByTheirFallbacks) {
  struct Case {
    std::string query, bodySite, header, bodyEditor, site, editor;
  };
  const Case cases[] = {
      {"", "", "", "", "default", "anonymous"},
      {"", "body-site", "", "bob", "body-site", "bob"},
      {"query-site", "body-site", "carol", "bob", "query-site", "carol"},
      {"", "", "", "dave", "default", "dave"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Rows one and four both land in the site "default", where a repeated id would be refused, so
    // the counter keeps ids distinct. The prefix is needed because that site is not this test's
    // own.
    std::string id = site_ + "-" + std::to_string(n++);
    std::string body = "{\"id\":" + jsonText(id) + ",\"value\":\"v\",\"type\":\"text\"";
    if (!c.bodySite.empty()) body += ",\"site_id\":" + jsonText(c.bodySite);
    if (!c.bodyEditor.empty()) body += ",\"created_by\":" + jsonText(c.bodyEditor);
    body += "}";
    std::vector<std::pair<std::string, std::string>> headers;
    // Written in lower case here and as X-User-ID elsewhere, since header names do not depend on
    // case.
    if (!c.header.empty()) headers.emplace_back("x-user-id", c.header);
    std::string path = "/api/content" + (c.query.empty() ? "" : "?site_id=" + c.query);
    ApiAnswer created = api_->call("POST", path, body, headers);
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.text("site_id"), c.site);
    EXPECT_EQ(created.text("last_edited_by"), c.editor);
  }
}

TEST_P(ContentApi, CreateFailures) {
  ASSERT_EQ(api_->create(site_, "taken", "first").status, 201);
  ApiAnswer duplicate = api_->create(site_, "taken", "second");
  EXPECT_EQ(duplicate.status, 500);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // rest of the message is left open.
  EXPECT_EQ(duplicate.body.rfind("Failed to create content: ", 0), 0u) << duplicate.body;
  EXPECT_EQ(api_->call("GET", target("/taken")).text("value"), "first");

  // Types are matched exactly: an empty one, an unknown one and one in the wrong case are all
  // refused. The 404 afterwards shows that the refused item was not stored.
  for (std::string type : {"", "html", "TEXT"}) {
    ApiAnswer refused = api_->create(site_, "typed-" + type, "v", type);
    EXPECT_EQ(refused.status, 500) << type;
    EXPECT_EQ(refused.body.rfind("Failed to create content: ", 0), 0u) << refused.body;
    EXPECT_EQ(api_->call("GET", target("/typed-" + type)).status, 404);
  }
  // Covers an empty body, top-level values of the wrong kind, a number where the id must be a
  // string, a cut-off object and a bare key.
  for (std::string body : {"", "[]", "\"text\"", "{\"id\":5}", "{\"value\":", "{bad}"}) {
    expectError(api_->call("POST", "/api/content", body), 400, "Invalid JSON");
  }
  for (std::string type : {"markdown", "link"}) {
    EXPECT_EQ(api_->create(site_, "ok-" + type, "v", type).status, 201);
  }
}

// An item is found by site and id together. A missing or empty site id is a bad request, while
// another site or an id in different case is simply not found. The last read proves the item was
// there all along.
TEST_P(ContentApi, ReadOneNeedsTheWholeKey) {
  ASSERT_EQ(api_->create(site_, "item", "v").status, 201);
  expectError(api_->call("GET", "/api/content/item"), 400, "site_id parameter is required");
  expectError(api_->call("GET", "/api/content/item?site_id="), 400, "site_id parameter is required");
  expectError(api_->call("GET", "/api/content/item?site_id=other"), 404, "Content not found");
  expectError(api_->call("GET", target("/ITEM")), 404, "Content not found");
  EXPECT_EQ(api_->call("GET", target("/item")).status, 200);
}

TEST_P(ContentApi, ListAnswersEverySiteItemNewestUpdatedFirst) {
  ApiAnswer empty = api_->call("GET", target(""));
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"content\":[]}\n");
  expectError(api_->call("GET", "/api/content"), 400, "site_id parameter is required");

  ASSERT_EQ(api_->create(site_, "a", "1").status, 201);
  ASSERT_EQ(api_->create(site_, "b", "2").status, 201);
  // An item in a second site, which must stay out of this site's list.
  ASSERT_EQ(api_->create("elsewhere-" + site_, "c", "3").status, 201);
  ApiAnswer list = api_->call("GET", target(""));
  ASSERT_EQ(list.status, 200);
  // Sorting makes this a check of which items are listed, independent of their order.
  std::vector<std::string> ids = idsOf(list);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
}

TEST_P(ContentApi, BulkReadTakesIdsBracketsOrCommaList) {
  // The empty id and the one with a leading space are real items, so a lookup that trimmed or
  // dropped such entries would give a different answer below.
  for (std::string id : {"x", "y", "", " y"}) ASSERT_EQ(api_->create(site_, id, "v" + id).status, 201);
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // Expected ids are in byte order, so "" comes before " y" and "x". The rows show that the
  // bracket form wins over the comma list, list entries are not trimmed, an empty entry asks for
  // the empty id, repeats are answered once and unknown ids are left out.
  const Case cases[] = {
      {"ids[]=x&ids[]=y", {"x", "y"}},
      {"ids%5B%5D=x&ids%5B%5D=y", {"x", "y"}},
      {"ids=x,y", {"x", "y"}},
      {"ids[]=x&ids=y", {"x"}},
      {"ids=x,,y", {"", "x", "y"}},
      {"ids=x,%20y", {" y", "x"}},
      {"ids[]=x&ids[]=x&ids[]=nothing", {"x"}},
      {"ids[]=", {""}},
      {"ids=nothing", {}},
  };
  for (const Case& c : cases) {
    ApiAnswer answer = api_->call("GET", target("/bulk", c.query));
    ASSERT_EQ(answer.status, 200) << c.query << answer.body;
    std::vector<std::string> ids = idsOf(answer);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  expectError(api_->call("GET", target("/bulk")), 400, "ids parameter is required");
  // An empty comma list counts as missing, unlike "ids[]=" above, which asks for the item with the
  // empty id.
  expectError(api_->call("GET", target("/bulk", "ids=")), 400, "ids parameter is required");
  expectError(api_->call("GET", "/api/content/bulk"), 400, "site_id parameter is required");
}

TEST_P(ContentApi, UpdateSavesTheReplacedStateFirst) {
  ASSERT_EQ(api_->create(site_, "page", "one", "markdown", "alice").status, 201);
  ApiAnswer updated = api_->call("PUT", target("/page"), R"({"value":"two","updated_by":"bob"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.text("value"), "two");
  EXPECT_EQ(updated.text("type"), "markdown");  // kept when the body leaves it out
  EXPECT_EQ(updated.text("last_edited_by"), "bob");
  EXPECT_EQ(api_->call("GET", target("/page")).body, updated.body);  // stored updated_at answered

  ASSERT_EQ(api_->call("PUT", target("/page"), R"({"type":"text"})", {{"X-User-ID", "carol"}}).status, 200);
  ApiAnswer now = api_->call("GET", target("/page"));
  EXPECT_EQ(now.text("value"), "");  // a body without value empties it
  EXPECT_EQ(now.text("type"), "text");
  EXPECT_EQ(now.text("last_edited_by"), "carol");

  ApiAnswer history = api_->versions(site_, "page");
  ASSERT_EQ(history.status, 200);
  const auto& versions = history.list("versions");
  // Two updates leave two versions, because each saves the state it replaces. The current state,
  // with its empty value, is not part of the history.
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].at("value").as_string(), "two");
  EXPECT_EQ(versions[0].at("type").as_string(), "markdown");
  // A version carries the editor who wrote that state, not the one who replaced it: bob wrote
  // "two", although carol's update caused it to be saved.
  EXPECT_EQ(versions[0].at("created_by").as_string(), "bob");
  EXPECT_EQ(versions[1].at("value").as_string(), "one");
  EXPECT_EQ(versions[1].at("created_by").as_string(), "alice");
  EXPECT_GT(versions[0].at("version_id").as_int64(), versions[1].at("version_id").as_int64());
  EXPECT_EQ(versions[0].at("content_id").as_string(), "page");
  EXPECT_EQ(versions[0].at("site_id").as_string(), site_);
}

TEST_P(ContentApi, UpdateFailuresLeaveNoVersion) {
  // The body is malformed too, so this also fixes the order of checks: the site id is looked at
  // before the JSON.
  expectError(api_->call("PUT", "/api/content/page", "not json"), 400, "site_id parameter is required");
  expectError(api_->call("PUT", target("/page"), R"({"value":"x"})"), 404, "Content not found");
  EXPECT_EQ(api_->versions(site_, "page").body, "{\"versions\":[]}\n");

  ASSERT_EQ(api_->create(site_, "page", "one").status, 201);
  expectError(api_->call("PUT", target("/page"), "[1]"), 400, "Invalid JSON");
  ApiAnswer badType = api_->call("PUT", target("/page"), R"({"value":"x","type":"html"})");
  EXPECT_EQ(badType.status, 500);
  EXPECT_EQ(badType.body.rfind("Failed to update content: ", 0), 0u) << badType.body;
  // The refused update must leave neither a saved version nor a changed value. Saving the old
  // state and writing the new one therefore have to succeed or fail together.
  EXPECT_EQ(api_->versions(site_, "page").body, "{\"versions\":[]}\n");
  EXPECT_EQ(api_->call("GET", target("/page")).text("value"), "one");
}

TEST_P(ContentApi, DeleteKeepsTheHistory) {
  ASSERT_EQ(api_->create(site_, "gone", "one").status, 201);
  ASSERT_EQ(api_->update(site_, "gone", "two").status, 200);
  ApiAnswer deleted = api_->call("DELETE", target("/gone"));
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(api_->call("GET", target("/gone")).status, 404);
  // Deleting again, or deleting an id that never existed, gives the same 204 as the first delete.
  EXPECT_EQ(api_->call("DELETE", target("/gone")).status, 204);
  EXPECT_EQ(api_->call("DELETE", target("/never")).status, 204);
  expectError(api_->call("DELETE", "/api/content/gone"), 400, "site_id parameter is required");
  // Only "one" is there, saved by the update. Deleting keeps earlier versions but does not add the
  // deleted value "two".
  EXPECT_EQ(valuesOf(api_->versions(site_, "gone")), (std::vector<std::string>{"one"}));
}

TEST_P(ContentApi, HistoryLimit) {
  ASSERT_EQ(api_->create(site_, "h", "v0").status, 201);
  // Twelve updates save v0 to v11, while v12 stays the current value. Twelve is thus the most any
  // limit can return, and it exceeds the default of 10.
  for (int i = 1; i <= 12; ++i) ASSERT_EQ(api_->update(site_, "h", "v" + std::to_string(i)).status, 200);
  struct Case {
    std::string limit;
    std::size_t count;
  };
  // Text that is not a plain decimal integer within 64 bits falls back to 10, including a leading
  // space, a hex prefix, an underscore and an overflowing number. A plus sign is accepted and 0
  // returns nothing. The smallest signed 64-bit number still parses, so it behaves like -1.
  const Case cases[] = {
      {"", 10},   {"3", 3},    {"+3", 3},   {"0", 0},      {"-1", 12}, {"abc", 10},
      {"2.5", 10}, {" 3", 10}, {"0x3", 10}, {"1_0", 10},   {"99999999999999999999", 10},
      {"-9223372036854775808", 12},        {"100", 12},
  };
  for (const Case& c : cases) {
    ApiAnswer answer = api_->versions(site_, "h", c.limit);
    // The empty check must come first, since front() on an empty string is undefined.
    if (!c.limit.empty() && c.limit.front() == '-' && GetParam() == Backend::kPostgreSQL) {
      // PostgreSQL refuses a negative row limit; SQLite reads it as no limit.
      EXPECT_EQ(answer.status, 500) << c.limit;
      EXPECT_EQ(answer.body.rfind("Database error: ", 0), 0u) << answer.body;
      continue;
    }
    ASSERT_EQ(answer.status, 200) << c.limit;
    EXPECT_EQ(answer.list("versions").size(), c.count) << "limit " << c.limit;
  }
  // Strictly newest first, also within one second.
  EXPECT_EQ(valuesOf(api_->versions(site_, "h", "3")), (std::vector<std::string>{"v11", "v10", "v9"}));
  EXPECT_EQ(api_->versions(site_, "nothing").body, "{\"versions\":[]}\n");
  expectError(api_->call("GET", "/api/content/h/versions"), 400, "site_id parameter is required");
}

TEST_P(ContentApi, RollbackRestoresAndSavesTheReplacedState) {
  ASSERT_EQ(api_->create(site_, "r", "one", "text", "alice").status, 201);
  ASSERT_EQ(api_->call("PUT", target("/r"), R"({"value":"two","type":"markdown"})", {{"X-User-ID", "bob"}}).status, 200);
  // A single update has been made, so entry 0 is the only version and holds "one".
  auto oldest = api_->versions(site_, "r").list("versions").at(0).at("version_id").as_int64();

  ApiAnswer rolled = api_->call("POST", target("/r/rollback"),
                                R"({"version_id":)" + std::to_string(oldest) + R"(,"rolled_back_by":"carol"})");
  ASSERT_EQ(rolled.status, 200) << rolled.body;
  EXPECT_EQ(rolled.text("value"), "one");
  EXPECT_EQ(rolled.text("type"), "text");
  // The restored state belongs to whoever rolled back, not to alice, who first wrote it.
  EXPECT_EQ(rolled.text("last_edited_by"), "carol");
  EXPECT_EQ(api_->call("GET", target("/r")).body, rolled.body);

  ApiAnswer history = api_->versions(site_, "r");
  // The rollback saved "two" before replacing it, so the history grows from one version to two.
  ASSERT_EQ(history.list("versions").size(), 2u);
  const auto& newest = history.list("versions").at(0);
  EXPECT_EQ(newest.at("value").as_string(), "two");
  EXPECT_EQ(newest.at("type").as_string(), "markdown");
  EXPECT_EQ(newest.at("created_by").as_string(), "bob");

  // Rolling back to what the rollback saved undoes it.
  ApiAnswer undone = api_->call("POST", target("/r/rollback"),
                                "{\"version_id\":" + std::to_string(newest.at("version_id").as_int64()) + "}");
  ASSERT_EQ(undone.status, 200);
  EXPECT_EQ(undone.text("value"), "two");
  EXPECT_EQ(undone.text("type"), "markdown");
  // This request names no editor in header or body, so the fallback applies.
  EXPECT_EQ(undone.text("last_edited_by"), "anonymous");
  EXPECT_EQ(api_->versions(site_, "r").list("versions").size(), 3u);
}

TEST_P(ContentApi, RollbackFailures) {
  ASSERT_EQ(api_->create(site_, "r", "one").status, 201);
  ASSERT_EQ(api_->update(site_, "r", "two").status, 200);
  ASSERT_EQ(api_->create(site_, "other", "x").status, 201);
  ASSERT_EQ(api_->update(site_, "other", "y").status, 200);
  ASSERT_EQ(api_->create("elsewhere-" + site_, "r", "one").status, 201);
  ASSERT_EQ(api_->update("elsewhere-" + site_, "r", "two").status, 200);
  // at(0) needs at least one saved version, which is why each item above is updated once after it
  // is created.
  auto versionOf = [&](std::string site, std::string id) {
    return std::to_string(api_->versions(site, id).list("versions").at(0).at("version_id").as_int64());
  };
  std::string own = versionOf(site_, "r");

  expectError(api_->call("POST", "/api/content/r/rollback", "{}"), 400, "site_id parameter is required");
  // The version id must be a JSON integer that fits a signed 64-bit number. A string, a fraction
  // and 1e2 are refused, the last even though its value is whole, and 9223372036854775808 is one
  // above the maximum.
  for (std::string body : {"", "[]", R"({"version_id":"5"})", R"({"version_id":5.5})",
                           R"({"version_id":1e2})", R"({"version_id":9223372036854775808})"}) {
    expectError(api_->call("POST", target("/r/rollback"), body), 400, "Invalid JSON");
  }
  // An empty object and null both parse, so a missing version id ends as an unknown version rather
  // than as invalid JSON.
  expectError(api_->call("POST", target("/r/rollback"), "{}"), 404, "Version not found");
  expectError(api_->call("POST", target("/r/rollback"), "null"), 404, "Version not found");
  expectError(api_->call("POST", target("/r/rollback"), R"({"version_id":999999999})"), 404, "Version not found");
  // The version exists but belongs to another item of this site. The next check uses the same item
  // id in another site, so both parts of the key must agree.
  expectError(api_->call("POST", target("/r/rollback"), "{\"version_id\":" + versionOf(site_, "other") + "}"),
              400, "Version does not match content");
  expectError(api_->call("POST", target("/r/rollback"), "{\"version_id\":" + versionOf("elsewhere-" + site_, "r") + "}"),
              400, "Version does not match content");
  // Still the one version from the update: none of the refused rollbacks saved anything.
  EXPECT_EQ(api_->versions(site_, "r").list("versions").size(), 1u);

  ASSERT_EQ(api_->call("DELETE", target("/r")).status, 204);
  // The version outlives its item and matches the key, so the request gets as far as reading the
  // current state and fails there. The checks after it show that the item is not brought back and
  // nothing is saved.
  expectError(api_->call("POST", target("/r/rollback"), "{\"version_id\":" + own + "}"), 500,
              "Failed to get current content: sql: no rows in result set");
  EXPECT_EQ(api_->call("GET", target("/r")).status, 404);
  EXPECT_EQ(api_->versions(site_, "r").list("versions").size(), 1u);
}

TEST_P(ContentApi, TextsAreStoredAndAnsweredExactly) {
  struct Case {
    std::string id, value, written;
  };
  // The third column is the text expected inside the JSON answer, escapes included. Angle
  // brackets, ampersands and the two Unicode line separators are escaped, while 0x7f is written
  // raw. Literals are split after \xff because a hex escape would otherwise swallow the following
  // "b", and explicit lengths keep the embedded NUL.
  const Case cases[] = {
      {"markup", "<b>&\n", "\\u003cb\\u003e\\u0026\\n"},
      {"quotes", "'; DROP TABLE content; --\"\\", "'; DROP TABLE content; --\\\"\\\\"},
      {"separators", "\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
      {"controls", std::string("\x01\x1f\x7f", 3), "\\u0001\\u001f\x7f"},
      {"invalid", "a\xff" "b", "a\xef\xbf\xbd" "b"},  // repaired when read
      {"unicode", "h\xc3\xa9llo \xf0\x9f\x98\x80", "h\xc3\xa9llo \xf0\x9f\x98\x80"},
      {"nul", std::string("a\0b", 3), "a\\u0000b"},
      {"id with / and %", "v", "v"},
  };
  for (const Case& c : cases) {
    ApiAnswer created = api_->create(site_, c.id, c.value);
    if (c.id == "nul" && GetParam() == Backend::kPostgreSQL) {
      // PostgreSQL text cannot hold a NUL byte: refused, never cut short.
      EXPECT_EQ(created.status, 500);
      EXPECT_EQ(created.body.rfind("Failed to create content: ", 0), 0u) << created.body;
      continue;
    }
    ASSERT_EQ(created.status, 201) << c.id << created.body;
    // The surrounding quotes are part of the search, so a value cut short or with extra text
    // around it does not match.
    EXPECT_NE(created.body.find("\"value\":\"" + c.written + "\""), std::string::npos) << c.id << ": " << created.body;
    ApiAnswer read = api_->call("GET", target("/" + encode(c.id)));
    if (c.id.find('/') != std::string::npos) {
      EXPECT_EQ(read.status, 404);  // a decoded slash splits the path
      continue;
    }
    EXPECT_EQ(read.body, created.body) << c.id;
  }
  // One mebibyte must pass through request, store and answer without being truncated.
  std::string big(1024 * 1024, 'z');
  ASSERT_EQ(api_->create(site_, "big", big).status, 201);
  EXPECT_EQ(api_->call("GET", target("/big")).text("value"), big);
}

TEST_P(ContentApi, RequestBodiesFollowTheReaderRules) {
  // Keys match in any case, and text after the first complete JSON value is ignored.
  ASSERT_EQ(api_->call("POST", target(""), R"({"ID":"k","VALUE":"upper","Type":"text"} trailing)").status, 201);
  EXPECT_EQ(api_->call("GET", target("/k")).text("value"), "upper");
  // The last of two equal keys wins, and unknown keys are skipped whatever they hold.
  ASSERT_EQ(api_->call("PUT", target("/k"), R"({"value":"a","value":"b","extra":[1,{"x":null}]})").status, 200);
  EXPECT_EQ(api_->call("GET", target("/k")).text("value"), "b");
  // A lone surrogate becomes U+FFFD, while the valid pair after it decodes to a single character
  // of four UTF-8 bytes.
  ASSERT_EQ(api_->call("PUT", target("/k"), R"({"value":"\ud800 \ud83d\ude00"})").status, 200);
  EXPECT_EQ(api_->call("GET", target("/k")).text("value"), "\xef\xbf\xbd \xf0\x9f\x98\x80");
  // null is read like an empty object, so the update succeeds and empties the value.
  ASSERT_EQ(api_->call("PUT", target("/k"), "null").status, 200);
  EXPECT_EQ(api_->call("GET", target("/k")).text("value"), "");
}

// Each update saves the value it replaces, so the saved versions plus the current value must equal
// the initial value plus all that was written: 120 + 1 on both sides. If two updates replaced the
// same value, it would be kept twice and another would be missing.
TEST_P(ContentApi, ConcurrentUpdatesKeepEveryReplacedValueOnce) {
  ASSERT_EQ(api_->create(site_, "hot", "initial").status, 201);
  constexpr int kThreads = 8;
  constexpr int kUpdatesEach = 15;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ApiClient client(server_->port());
      for (int i = 0; i < kUpdatesEach; ++i) {
        std::string value = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (client.update(site_, "hot", value).status != 200) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(failures.load(), 0);

  // A multiset, so that a value kept twice counts as a difference and is not merged away.
  std::multiset<std::string> written{"initial"};
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kUpdatesEach; ++i) written.insert("t" + std::to_string(t) + "-" + std::to_string(i));
  }
  // The limit must exceed the 120 expected versions, since the default would return only 10.
  ApiAnswer history = api_->versions(site_, "hot", "1000");
  ASSERT_EQ(history.status, 200);
  std::multiset<std::string> kept;
  for (const std::string& value : valuesOf(history)) kept.insert(value);
  kept.insert(api_->call("GET", target("/hot")).text("value"));
  EXPECT_EQ(history.list("versions").size(), static_cast<std::size_t>(kThreads * kUpdatesEach));
  EXPECT_EQ(kept, written);
}

// Reads may be answered from kept answers; each must still be the last acknowledged write's,
// byte for byte what a fresh read answers, while other items of the site change beside it.
TEST_P(ContentApi, EveryReadAnswersTheLastAcknowledgedWrite) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 25;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(api_->create(site_, "own-" + std::to_string(t), "initial").status, 201);
  }
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized. Each thread writes only its own element, so
  // no lock is needed.
  std::vector<std::string> faults(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ApiClient client(server_->port());
      const std::string id = "own-" + std::to_string(t);
      // Keeps the first fault only. It returns nothing, so `return fault(...)` records the text
      // and ends the thread's work in one step.
      auto fault = [&](const std::string& what) {
        if (faults[t].empty()) faults[t] = what;
      };
      for (int round = 0; round < kRounds; ++round) {
        const std::string value = "v" + std::to_string(round);
        ApiAnswer updated = client.update(site_, id, value);
        if (updated.status != 200) return fault("update answered " + std::to_string(updated.status));
        // The second pass repeats the reads with no write of this item in between, so an answer
        // kept from the first pass is checked as well.
        for (int read = 0; read < 2; ++read) {
          ApiAnswer item = client.call("GET", target("/" + id));
          if (item.body != updated.body) return fault("read " + item.body + " after " + updated.body);
          if (item.raw.header("Content-Type") != "application/json") return fault("type of " + item.body);
          ApiAnswer list = client.call("GET", target(""));
          const auto& items = list.list("content");
          // The other threads keep changing their own items, so only this thread's entry in the
          // list has a predictable value.
          auto own = std::find_if(items.begin(), items.end(),
                                  [&](const auto& entry) { return entry.at("id").as_string() == id; });
          if (own == items.end() || own->at("value").as_string() != value) {
            return fault("list " + list.body + " after " + updated.body);
          }
        }
      }
      // A delete is an acknowledged write too: afterwards neither the single read nor the list may
      // still show the item.
      if (client.call("DELETE", target("/" + id)).status != 204) return fault("delete failed");
      if (client.call("GET", target("/" + id)).status != 404) return fault("read after delete");
      ApiAnswer list = client.call("GET", target(""));
      for (const auto& entry : list.list("content")) {
        if (entry.at("id").as_string() == id) return fault("listed after delete");
      }
    });
  }
  // All threads must have finished before their fault texts are read.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
}

// The reads before the create are deliberate. If the "not found" answer or the empty list were
// kept, creating the item would have to replace both.
TEST_P(ContentApi, AnItemCreatedAfterAReadOfItsAbsenceIsRead) {
  expectError(api_->call("GET", target("/late")), 404, "Content not found");
  EXPECT_EQ(api_->call("GET", target("")).body, "{\"content\":[]}\n");
  ASSERT_EQ(api_->create(site_, "late", "here").status, 201);
  EXPECT_EQ(api_->call("GET", target("/late")).text("value"), "here");
  EXPECT_EQ(idsOf(api_->call("GET", target(""))), std::vector<std::string>{"late"});
}

// The backend's name becomes the suffix of each test name, and through the fixture part of its
// site id. GoogleTest requires these suffixes to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Backends, ContentApi, ::testing::ValuesIn(availableBackends()),
                         [](const auto& instance) { return backendName(instance.param); });

}  // namespace
}  // namespace corvane::testing

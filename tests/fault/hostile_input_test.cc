// Hostile text in every input the server takes (ids, site ids, values, types, editor names in
// bodies and headers, query parameters): SQL metacharacters, NUL bytes, invalid UTF-8 and very
// long texts. Each is stored and answered exactly (invalid UTF-8 repaired to U+FFFD, in request
// bodies when read and in answers when written) or refused with a clear error answer, and none
// changes the schema: no input ever reaches a statement's text.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <functional>

#include "fault/raw_connection.h"
#include "fault/store_file.h"
#include "support/api_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace corvane::testing {
namespace {

namespace json = boost::json;

// `raw` and `repaired` are equal for valid UTF-8 and differ only where bytes need repair. The bulk
// read check relies on that comparison to tell whether the raw text still names the stored item.
struct Hostile {
  std::string name;
  std::string raw;       // as the client sends it
  std::string repaired;  // as it is answered: each invalid UTF-8 byte as U+FFFD
};

const std::string kFFFD = "\xEF\xBF\xBD";

// Repair works per byte and not per sequence: "ab\xE2\x82" ends in two bytes of an unfinished
// sequence and so gets two U+FFFD, and the three bytes of the surrogate get three. The texts with
// a NUL are built with an explicit length, since a plain literal would end at the NUL.
std::vector<Hostile> hostileTexts() {
  const std::string sql = "'; DROP TABLE content; --";
  const std::string chained = "x'); DELETE FROM content_versions; SELECT ('";
  // 102,400 letters and an 11-character tail make 102,411 bytes, which headerRefusal() answers
  // with 431 while bodies and query parameters still take the text.
  const std::string long100k = std::string(100 * 1024, 'x') + "' OR '1'='1";
  return {
      {"SQL quote and comment", sql, sql},
      {"SQL OR", "\" OR \"1\"=\"1", "\" OR \"1\"=\"1"},
      {"a chained statement", chained, chained},
      {"parameter markers", "?1 $1 :n @p %_ /*SLICE:ids*/? NULL",
       "?1 $1 :n @p %_ /*SLICE:ids*/? NULL"},
      {"a NUL inside", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"a NUL alone", std::string(1, '\0'), std::string(1, '\0')},
      {"invalid bytes", "\xFF\xFE", kFFFD + kFFFD},
      {"a cut sequence", "ab\xE2\x82", "ab" + kFFFD + kFFFD},
      {"an encoded surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"an overlong form", "\xC0\xAF", kFFFD + kFFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"100 KiB", long100k, long100k},
  };
}

// A JSON string for `raw` that carries its bytes as they are: only what JSON requires is escaped,
// so invalid UTF-8 reaches the server's reader raw.
std::string rawJsonString(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : raw) {
    // Where char is signed, 0xFF would compare as -1, pass the test for control characters below
    // and index kHex out of range.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      out.append("\\u00").append(1, kHex[c >> 4]).append(1, kHex[c & 15]);
    } else {
      // Bytes from 0x80 up also come this way, valid UTF-8 or not.
      out.push_back(ch);
    }
  }
  return out + "\"";
}

// The answer that a request carrying `text` in a header gets before any handler runs: 400 for a
// NUL, which no valid header holds, 431 for a field longer than a header field may be; else 0.
// An id with a "/" cannot be named in a path: the decoded slash splits it (404).
bool splitsThePath(std::string_view id) { return id.find('/') != std::string_view::npos; }

// The order matters only for a text with both properties: a NUL is reported before the length. Of
// the listed texts, the two with a NUL give 400 and the 100 KiB one gives 431.
int headerRefusal(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return 400;
  if (text.size() > 65533) return 431;
  return 0;
}

// Runs a server on a fresh database and opens the same file beside it, so that the schema and the
// row counts are read from the store itself and not through the server under test.
class HostileInput : public ::testing::Test {
 protected:
  // The store is opened only after the server reports ready, so schema() sees the database of a
  // server that has finished starting.
  void SetUp() override {
    server_ = ServerProcess::startServing(dir_.file("hostile.db"));
    ASSERT_TRUE(server_->ready()) << server_->stderrText();
    store_ = std::make_unique<StoreFile>(dir_.file("hostile.db"));
    ASSERT_TRUE(store_->ok());
  }

  // Each call uses a connection of its own, so a refusal that ends one connection cannot disturb
  // the next request. The result is empty when sending fails or no complete answer arrives in
  // time.
  std::optional<HttpResponse> call(
      std::string_view method, std::string_view target, std::string_view body = {},
      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return exchangeOnce(server_->port(), method, target, body, headers);
  }

  // Creates an item and returns its answer; counts the items that exist.
  std::optional<HttpResponse> create(
      std::string_view site, const std::string& members,
      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    // `members` is the inside of the JSON object, without its braces. An empty `site` leaves the
    // query parameter out, which lets the body name the site instead.
    std::string target = "/api/content";
    if (!site.empty()) target += "?site_id=" + encode(site);
    auto answer = call("POST", target, "{" + members + "}", headers);
    // Only a 201 counts, so refused creates leave the number comparable with the rows in the table
    // at the end of the test.
    if (answer && answer->status == 201) ++created_;
    return answer;
  }

  // The fixed order makes two snapshots comparable, and the sql column makes a changed definition
  // show as well as an added or dropped table.
  std::vector<std::string> schema() {
    return store_->rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  }

  // Declared first and therefore destroyed last, after the store and the server that use a file in
  // it.
  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<StoreFile> store_;
  // Kept by create(); a check that deletes its item has to lower it again.
  int created_ = 0;
};

// A missing answer, invalid JSON and a value that is not an object all give an empty object, so
// that the comparison that follows fails with a readable message instead of crashing.
json::object objectOf(const std::optional<HttpResponse>& answer) {
  if (!answer) return {};
  json::error_code ec;
  json::value parsed = json::parse(answer->body, ec);  // strict: the answer must be valid UTF-8
  return !ec && parsed.is_object() ? parsed.as_object() : json::object();
}

// The fallback equals none of the hostile texts, so an absent member cannot pass for a match.
std::string textOf(const json::object& object, std::string_view key) {
  const json::value* member = object.if_contains(key);
  return member != nullptr && member->is_string() ? std::string(member->as_string()) : "<missing>";
}

// Crosses 12 places with 12 texts, 144 cases against one server and one database. What a case
// leaves behind stays there for the later ones, and the checks at the end cover the sum of them
// all.
TEST_F(HostileInput, EveryTextInputIsStoredExactlyOrRefusedAndTheSchemaStaysIntact) {
  // An empty snapshot would make the comparison at the end meaningless, hence the assertion after
  // it.
  const std::vector<std::string> schemaBefore = schema();
  ASSERT_FALSE(schemaBefore.empty());

  struct Place {
    std::string name;
    // Puts the text in its place; `tag` is unique to the place and the text, for the other fields.
    std::function<void(const Hostile&, const std::string& tag)> check;
  };
  // An ASSERT inside a check returns from that lambda only, so one failing case does not keep the
  // others from running. The lambdas capture by reference and must not outlive this test body.
  const std::vector<Place> places = {
      {"the value of a create",
       [&](const Hostile& h, const std::string& tag) {
         auto answer = create("values", R"("id":")" + tag + R"(","value":)" + rawJsonString(h.raw) +
                                            R"(,"type":"text")");
         ASSERT_TRUE(answer && answer->status == 201);
         // Read back with a second request, so that the comparison covers what was stored and not
         // merely an echo of the create.
         auto read = call("GET", "/api/content/" + tag + "?site_id=values");
         EXPECT_EQ(textOf(objectOf(read), "value"), h.repaired);
       }},
      {"the id of a create, read by path and in bulk",
       [&](const Hostile& h, const std::string& tag) {
         // The tag serves as the site here because two texts, "\xFF\xFE" and "\xC0\xAF", are both
         // repaired to the same two U+FFFD and would collide as ids within one site.
         auto answer =
             create(tag, R"("id":)" + rawJsonString(h.raw) + R"(,"value":"v","type":"text")");
         ASSERT_TRUE(answer && answer->status == 201);
         EXPECT_EQ(textOf(objectOf(answer), "id"), h.repaired);
         // The body was repaired when it was read, so the stored id is the repaired text and the
         // path has to name that one.
         auto read = call("GET", "/api/content/" + encode(h.repaired) + "?site_id=" + tag);
         if (splitsThePath(h.repaired)) {
           EXPECT_EQ(read->status, 404);
         } else {
           EXPECT_EQ(textOf(objectOf(read), "id"), h.repaired);
         }
         // In the query a slash is ordinary data, so the item that the path cannot name is still
         // found here.
         auto bulk =
             call("GET", "/api/content/bulk?site_id=" + tag + "&ids[]=" + encode(h.repaired));
         const json::object list = objectOf(bulk);
         ASSERT_TRUE(list.contains("content") && list.at("content").as_array().size() == 1);
         EXPECT_EQ(textOf(list.at("content").as_array()[0].as_object(), "id"), h.repaired);
       }},
      {"the site of a create, in the body",
       [&](const Hostile& h, const std::string& tag) {
         // The empty first argument keeps site_id out of the query, so the one in the body
         // decides.
         auto answer = create("", R"("id":")" + tag + R"(","site_id":)" + rawJsonString(h.raw) +
                                      R"(,"value":"v","type":"text")");
         ASSERT_TRUE(answer && answer->status == 201);
         auto read = call("GET", "/api/content/" + tag + "?site_id=" + encode(h.repaired));
         EXPECT_EQ(textOf(objectOf(read), "site_id"), h.repaired);
         auto list = call("GET", "/api/content?site_id=" + encode(h.repaired));
         // Searches for the tag instead of counting entries, because texts with the same repaired
         // form share a site and its list.
         EXPECT_NE(list->body.find("\"id\":\"" + tag + "\""), std::string::npos);
       }},
      {"the site in the query, stored as sent",
       [&](const Hostile& h, const std::string& tag) {
         // Unlike a body, a query parameter is not repaired on reading: the item is found again
         // under the raw bytes, and only the answer shows U+FFFD in their place.
         auto answer = create(h.raw, R"("id":")" + tag + R"(","value":"v","type":"text")");
         ASSERT_TRUE(answer && answer->status == 201);
         auto read = call("GET", "/api/content/" + tag + "?site_id=" + encode(h.raw));
         ASSERT_TRUE(read && read->status == 200) << read->body;
         EXPECT_EQ(textOf(objectOf(read), "site_id"), h.repaired);
       }},
      {"the id in the path of an update, history and delete",
       [&](const Hostile& h, const std::string& tag) {
         // Returns before anything is created, so the count of items needs no correction.
         if (splitsThePath(h.repaired)) return;  // read by path above: 404
         ASSERT_EQ(create(tag, R"("id":)" + rawJsonString(h.raw) + R"(,"value":"v1","type":"text")")
                       ->status,
                   201);
         const std::string path = "/api/content/" + encode(h.repaired);
         auto updated = call("PUT", path + "?site_id=" + tag, R"({"value":"v2"})");
         ASSERT_TRUE(updated && updated->status == 200) << updated->body;
         auto history = objectOf(call("GET", path + "/versions?site_id=" + tag));
         // The create alone keeps no version; the update adds the single entry expected here.
         ASSERT_TRUE(history.contains("versions") && history.at("versions").as_array().size() == 1);
         EXPECT_EQ(textOf(history.at("versions").as_array()[0].as_object(), "content_id"),
                   h.repaired);
         EXPECT_EQ(call("DELETE", path + "?site_id=" + tag)->status, 204);
         EXPECT_EQ(call("GET", path + "?site_id=" + tag)->status, 404);
         // Balances the increment made by create(), since the row is gone from the table.
         --created_;
       }},
      {"the editor in X-User-ID",
       [&](const Hostile& h, const std::string& tag) {
         auto answer = create("editors", R"("id":")" + tag + R"(","value":"v","type":"text")",
                              {{"X-User-ID", h.raw}});
         ASSERT_TRUE(answer);
         // A refused request stores nothing: create() did not count it, so a row left behind would
         // show in the final count.
         if (const int refusal = headerRefusal(h.raw); refusal != 0) {
           EXPECT_EQ(answer->status, refusal);
           return;
         }
         ASSERT_EQ(answer->status, 201) << answer->body;
         // Bytes from 0x80 up are accepted in a header: "\xFF\xFE" is answered with 201 and comes
         // back as two U+FFFD.
         EXPECT_EQ(textOf(objectOf(answer), "last_edited_by"), h.repaired);
       }},
      {"the editor of a create, in the body",
       [&](const Hostile& h, const std::string& tag) {
         // No X-User-ID is sent, so created_by is the only source of the editor in the answer.
         auto answer =
             create("editors", R"("id":")" + tag + R"(","value":"v","type":"text","created_by":)" +
                                   rawJsonString(h.raw));
         ASSERT_TRUE(answer && answer->status == 201);
         EXPECT_EQ(textOf(objectOf(answer), "last_edited_by"), h.repaired);
       }},
      {"the editor of an update and of a rollback, kept in versions",
       [&](const Hostile& h, const std::string& tag) {
         ASSERT_EQ(create("editors", R"("id":")" + tag + R"(","value":"v1","type":"text")")->status,
                   201);
         const std::string path = "/api/content/" + tag;
         auto updated = call("PUT", path + "?site_id=editors",
                             R"({"value":"v2","updated_by":)" + rawJsonString(h.raw) + "}");
         EXPECT_EQ(textOf(objectOf(updated), "last_edited_by"), h.repaired);
         auto history = objectOf(call("GET", path + "/versions?site_id=editors"));
         ASSERT_TRUE(history.contains("versions") && history.at("versions").as_array().size() == 1);
         // The only version so far holds the state before the update, which is why rolling back to
         // it must bring back "v1".
         const std::int64_t version =
             history.at("versions").as_array()[0].at("version_id").as_int64();
         auto rolled = call("POST", path + "/rollback?site_id=editors",
                            R"({"version_id":)" + std::to_string(version) +
                                R"(,"rolled_back_by":)" + rawJsonString(h.raw) + "}");
         EXPECT_EQ(textOf(objectOf(rolled), "last_edited_by"), h.repaired);
         EXPECT_EQ(textOf(objectOf(rolled), "value"), "v1");
         history = objectOf(call("GET", path + "/versions?site_id=editors"));
         // The rollback keeps a version too, so the history grows from one entry to two instead of
         // shrinking.
         ASSERT_TRUE(history.contains("versions") && history.at("versions").as_array().size() == 2);
         EXPECT_EQ(textOf(history.at("versions").as_array()[0].as_object(), "created_by"),
                   h.repaired);
       }},
      {"an id of a bulk read, in ids[] and in ids",
       [&](const Hostile& h, const std::string& tag) {
         ASSERT_EQ(create(tag, R"("id":)" + rawJsonString(h.raw) + R"(,"value":"v","type":"text")")
                       ->status,
                   201);
         // The item's id is the repaired text; the raw one names it only when nothing needed
         // repair.
         const std::size_t expected = h.raw == h.repaired ? 1 : 0;
         // None of the texts contains a comma, which separates ids in the `ids` form, so both
         // forms ask for exactly one id. "\xFF\xFE" must find nothing, while "a\0b" must find its
         // item.
         for (const std::string& query : {"ids[]=" + encode(h.raw), "ids=" + encode(h.raw)}) {
           auto bulk = objectOf(call("GET", "/api/content/bulk?site_id=" + tag + "&" + query));
           ASSERT_TRUE(bulk.contains("content")) << query;
           EXPECT_EQ(bulk.at("content").as_array().size(), expected) << query;
         }
       }},
      {"the limit of a history",
       [&](const Hostile& h, const std::string& tag) {
         // No item with this tag exists in the site "limits": the request must still succeed with
         // a versions member, whatever the limit says.
         auto history =
             call("GET", "/api/content/" + tag + "/versions?site_id=limits&limit=" + encode(h.raw));
         ASSERT_TRUE(history && history->status == 200);
         EXPECT_TRUE(objectOf(history).contains("versions"));
       }},
      {"the type of a create, refused by the store",
       [&](const Hostile& h, const std::string& tag) {
         // The text gets as far as the table's CHECK constraint, which rejects it as a value. Only
         // the start of the message is compared, as the rest comes from the database.
         auto answer =
             create("types", R"("id":")" + tag + R"(","value":"v","type":)" + rawJsonString(h.raw));
         ASSERT_TRUE(answer);
         EXPECT_EQ(answer->status, 500);
         EXPECT_TRUE(answer->body.starts_with("Failed to create content: CHECK constraint failed"))
             << answer->body;
       }},
      {"an Origin header",
       [&](const Hostile& h, const std::string&) {
         auto answer = call("GET", "/health", {}, {{"Origin", h.raw}});
         ASSERT_TRUE(answer);
         if (const int refusal = headerRefusal(h.raw); refusal != 0) {
           EXPECT_EQ(answer->status, refusal);
           return;
         }
         ASSERT_EQ(answer->status, 200);
         // The answer is a fixed "*" and not an echo, so none of the Origin's bytes return in a
         // header.
         EXPECT_EQ(answer->header("Access-Control-Allow-Origin"), "*");
       }},
  };

  const std::vector<Hostile> texts = hostileTexts();
  for (std::size_t p = 0; p < places.size(); ++p) {
    for (std::size_t t = 0; t < texts.size(); ++t) {
      SCOPED_TRACE(places[p].name + " <- " + texts[t].name);
      // Place 4 with text 6 gives "p4t6". The letter between the numbers keeps pairs such as 1, 11
      // and 11, 1 apart.
      places[p].check(texts[t], "p" + std::to_string(p) + "t" + std::to_string(t));
    }
  }

  // A value as long as a body may nearly be, stored and answered byte for byte.
  const std::string huge = std::string(10 * 1024 * 1024, 'h') + "'; --";
  // The value has 10,485,765 bytes, none of which needs escaping, so the body is only slightly
  // longer.
  ASSERT_EQ(
      create("values", R"("id":"huge","value":)" + rawJsonString(huge) + R"(,"type":"markdown")")
          ->status,
      201);
  EXPECT_EQ(textOf(objectOf(call("GET", "/api/content/huge?site_id=values")), "value"), huge);

  EXPECT_EQ(schema(), schemaBefore);
  EXPECT_EQ(store_->rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // Counts the rows of all sites together, so a lost item shows as well as one stored by a refused
  // request.
  EXPECT_EQ(store_->rows("SELECT count(*) FROM content"),
            std::vector<std::string>{std::to_string(created_)});
  RecordProperty("cases", static_cast<int>(places.size() * texts.size()));
  std::printf(
      "[ figures  ] %zu hostile texts in %zu places: stored exactly or refused; schema unchanged\n",
      texts.size(), places.size());
}

// Each case expects an exact status and an exact body, including whether it ends in a newline. A
// dropped query pair is expected to be answered just as if site_id were absent.
TEST_F(HostileInput, MalformedInputIsRefusedWithAClearError) {
  struct Refused {
    std::string name, method, target, body;
    int status;
    std::string answer;
  };
  const std::vector<Refused> cases = {
      {"a raw control character in a JSON text", "POST", "/api/content?site_id=s",
       "{\"id\":\"a\x01\",\"value\":\"v\",\"type\":\"text\"}", 400, "Invalid JSON\n"},
      {"a number where text belongs", "POST", "/api/content?site_id=s",
       R"({"id":1,"value":"v","type":"text"})", 400, "Invalid JSON\n"},
      {"a text where the version id belongs", "POST", "/api/content/x/rollback?site_id=s",
       R"({"version_id":"1; DROP TABLE content"})", 400, "Invalid JSON\n"},
      {"a version id beyond 64 bits", "POST", "/api/content/x/rollback?site_id=s",
       R"({"version_id":99999999999999999999})", 400, "Invalid JSON\n"},
      {"a site id pair with a semicolon is dropped", "GET", "/api/content?site_id=a;DROP", "", 400,
       "site_id parameter is required\n"},
      {"a malformed escape in the site id is dropped", "GET", "/api/content?site_id=%zz", "", 400,
       "site_id parameter is required\n"},
      {"a malformed escape in the path", "GET", "/api/content/%zz?site_id=s", "", 400,
       "400 Bad Request"},
      {"an unclean path too long to redirect", "GET", "//" + std::string(70000, 'p'), "", 414,
       "414 URI Too Long\n"},
  };
  const std::vector<std::string> schemaBefore = schema();
  for (const Refused& c : cases) {
    // 99999999999999999999 is above the largest signed 64-bit number, 9223372036854775807, so it
    // must fail while the body is read, before any version is looked up.
    auto answer = call(c.method, c.target, c.body);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(answer->body, c.answer) << c.name;
  }
  EXPECT_EQ(schema(), schemaBefore);
  // The fixture starts each test on a new database and no case here is a valid create, so the
  // table must still be empty.
  EXPECT_EQ(store_->rows("SELECT count(*) FROM content"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace corvane::testing

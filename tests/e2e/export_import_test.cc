// corvane-admin export and import end to end, with the built programs on real stores: a SQLite
// file of hostile texts moved to PostgreSQL and back gives three identical exports; what a store
// cannot take or already holds is refused with nothing written; one site alone is exported and
// replaced; new versions after an import get ids past the imported ones; and an export taken while
// a server writes is of one moment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "db/database.h"
#include "support/api_client.h"
#include "support/backends.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace corvane::testing {
namespace {

// Puts the location before the command, so the program sees -db LOCATION export and then the
// flags; input becomes its standard input.
Finished admin(const std::string& location, std::vector<std::string> args,
               const std::string& input = {}) {
  args.insert(args.begin(), {"-db", location});
  return runAdmin(std::move(args), {}, input);
}

// The export of the store at location; fails the test unless it succeeds.
std::string exportOf(const std::string& location, std::vector<std::string> flags = {}) {
  flags.insert(flags.begin(), "export");
  Finished exported = admin(location, flags);
  EXPECT_EQ(exported.status, 0) << exported.err;
  return exported.out;
}

// For imports that must succeed. A test that expects a refusal calls admin itself, in order to
// look at the status and the message.
void importInto(const std::string& location, const std::string& input,
                std::vector<std::string> flags = {}) {
  flags.insert(flags.begin(), "import");
  Finished imported = admin(location, flags, input);
  EXPECT_EQ(imported.status, 0) << imported.err;
}

// The first line of standard error, after the program's name.
std::string message(const Finished& finished) {
  const std::string line = finished.err.substr(0, finished.err.find('\n'));
  return line.substr(line.find(": ") + 2);
}

// The rows below fill these fields by position, site before id, so a change of the order here
// changes what each row means.
struct SeedItem {
  std::string site, id, value, type;
  std::int64_t createdAt, updatedAt;
  std::string editor;
};
// The item named need not exist: a version can outlive its item, and an export must carry it all
// the same.
struct SeedVersion {
  std::int64_t id;
  std::string site, item, value, type;
  std::int64_t createdAt;
  std::string editor;
};

// Writes rows straight into a SQLite store, bytes as given (the API would repair them).
void seedSQLite(const std::string& location, const std::vector<SeedItem>& items,
                const std::vector<SeedVersion>& versions) {
  auto database = db::NewDatabase(location);
  ASSERT_TRUE(database.ok()) << database.error().message();
  db::sqlite::Pool& pool = (*database)->sqlite()->pool();
  for (const SeedItem& item : items) {
    // The statement takes the id as ?1 and the site as ?2, the reverse of SeedItem's order. A
    // string_view carries its length, so a NUL byte inside a value does not end it.
    const db::sqlite::Arg args[] = {std::string_view(item.id),    std::string_view(item.site),
                                    std::string_view(item.value), std::string_view(item.type),
                                    item.createdAt,                item.updatedAt,
                                    std::string_view(item.editor)};
    ASSERT_TRUE(pool.ExecContext("INSERT INTO content (id, site_id, value, type, created_at, "
                                 "updated_at, last_edited_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                 args)
                    .ok());
  }
  for (const SeedVersion& version : versions) {
    // The version id is given here and not left to the store, so that the exports can be checked
    // for known ids with gaps between them.
    const db::sqlite::Arg args[] = {version.id,
                                    std::string_view(version.item),
                                    std::string_view(version.site),
                                    std::string_view(version.value),
                                    std::string_view(version.type),
                                    version.createdAt,
                                    std::string_view(version.editor)};
    ASSERT_TRUE(pool.ExecContext("INSERT INTO content_versions (version_id, content_id, site_id, "
                                 "value, type, created_at, created_by) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                 args)
                    .ok());
  }
  // Closed before the test goes on, because the admin program opens the same file from another
  // process.
  ASSERT_TRUE((*database)->Close().ok());
}

std::string everyControlByte() {
  // Starts at 1, since a PostgreSQL store cannot hold a NUL byte, which has a test of its own. The
  // result is 31 control bytes and DEL.
  std::string text;
  for (int byte = 1; byte < 0x20; ++byte) text.push_back(static_cast<char>(byte));
  text.push_back('\x7F');
  return text;
}

// Texts that test the format's escaping: every control byte, markup, quotes, the line separators,
// letters of every width, bytes that are not UTF-8, an empty text and a 1 MiB one.
const std::vector<SeedItem> kHostileItems = {
    {"blog", "controls", everyControlByte(), "text", 1, 2, "ed\titor"},
    {"blog", "markup", "<a href=\"x\">&amp;</a> \\ \xE2\x80\xA8 \xE2\x80\xA9", "markdown", 0, 0, ""},
    {"blog", "not-utf8", "a\xFF" "b\xC0\xAF" "c\xED\xA0\x80" "d\xF0\x9F\x98", "text", -5,
     1797848366, "\xFE"},
    {"www", "big", std::string(1 << 20, 'x') + "\xC3\xA9", "link", 1797848366, 1797848400, "ann"},
    {"www", "empty", "", "text", 9, 9, "system"},
    {"\xC3\xBC\xF0\x9F\x98\x80", "\xE6\x97\xA5", "\xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC",
     "text", 3, 4, "\xC3\xA9"},
};
// The ids leave gaps, and the item "gone" is not among the items above, so an import must keep ids
// as they are and accept a version whose item no longer exists.
const std::vector<SeedVersion> kHostileVersions = {
    {3, "blog", "controls", everyControlByte() + "old", "text", 1, "bob"},
    {7, "www", "gone", "an item deleted since", "markdown", 5, "ann"},
    {70000, "blog", "not-utf8", "\x80\x80", "text", 6, "\xC0"},
};

TEST(ExportImport, SQLiteToPostgreSQLAndBackGivesThreeIdenticalExports) {
  TestStore first(Backend::kSQLite);
  seedSQLite(first.location(), kHostileItems, kHostileVersions);
  // From here on the exports are compared with this one and not with the seeded bytes, since
  // invalid UTF-8 has already been replaced in it.
  const std::string exported = exportOf(first.location());

  // Invalid UTF-8 is written as the character U+FFFD, never as its escape.
  EXPECT_EQ(exported.find("\\ufffd"), std::string::npos);
  // EF BF BD is U+FFFD in UTF-8, and each invalid byte becomes one: FF gives one, C0 AF two, ED A0
  // 80 three and F0 9F 98 three.
  EXPECT_NE(exported.find(
                "{\"kind\":\"item\",\"site_id\":\"blog\",\"id\":\"not-utf8\",\"type\":\"text\","
                "\"created_at\":-5,\"updated_at\":1797848366,\"last_edited_by\":\"\xEF\xBF\xBD\","
                "\"value\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD"
                "\xEF\xBF\xBD" "d\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}\n"),
            std::string::npos)
      << exported.substr(0, 2000);
  EXPECT_EQ(exported.rfind("{\"kind\":\"header\",\"format\":\"corvane-export\",\"version\":1}\n", 0), 0u);
  // The counts are those of the two seed lists, six items and three versions.
  EXPECT_TRUE(exported.ends_with("{\"kind\":\"end\",\"items\":6,\"versions\":3}\n"));

  // SQLite is always one of the stores in the middle, so the round trip is tested even where there
  // is no PostgreSQL server.
  std::vector<Backend> middles = {Backend::kSQLite};
  if (!postgresTestURL().empty()) middles.push_back(Backend::kPostgreSQL);
  for (Backend middle : middles) {
    SCOPED_TRACE(backendName(middle));
    TestStore second(middle);
    importInto(second.location(), exported);
    const std::string again = exportOf(second.location());
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both exports on a failure, each
    // more than 1 MiB long.
    EXPECT_TRUE(again == exported) << "the second export differs";
    TestStore third(Backend::kSQLite);
    importInto(third.location(), again);
    EXPECT_TRUE(exportOf(third.location()) == exported) << "the third export differs";
  }
}

TEST(ExportImport, NulBytesMoveBetweenSQLiteStoresAndAreRefusedByPostgreSQL) {
  TestStore first(Backend::kSQLite);
  // The lengths 7 and 1 are given because a string made from the literal alone would end at its
  // NUL byte.
  seedSQLite(first.location(),
             {{"www", "a", "plain", "text", 1, 1, "ann"},
              {"www", "with-nul", std::string("be\0fore", 7), "text", 1, 2, "ann"}},
             {{4, "www", "a", std::string("\0", 1), "text", 1, "bob"}});
  const std::string exported = exportOf(first.location());
  EXPECT_NE(exported.find("\"value\":\"be\\u0000fore\""), std::string::npos) << exported;

  TestStore second(Backend::kSQLite);
  importInto(second.location(), exported);
  EXPECT_EQ(exportOf(second.location()), exported);

  // The skip comes only now, so the part between SQLite stores has been checked in any case.
  if (postgresTestURL().empty()) GTEST_SKIP() << "no PostgreSQL server for the tests";
  TestStore postgres(Backend::kPostgreSQL);
  // What an export of the new store looks like before the import; the same text afterwards shows
  // that the first, acceptable item was not kept either.
  const std::string empty = exportOf(postgres.location());
  Finished refused = admin(postgres.location(), {"import"}, exported);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(message(refused),
            "import refused, nothing was written: line 3: item \"with-nul\" of site \"www\" holds "
            "a NUL byte in its value, which a PostgreSQL store cannot hold");
  EXPECT_EQ(exportOf(postgres.location()), empty);
}

class ExportImportOn : public ::testing::TestWithParam<Backend> {};

// The extra text goes in before the closing brace and so must begin with a comma, such as
// ,"site_id":"www".
std::string header(const std::string& extra = {}) {
  return "{\"kind\":\"header\",\"format\":\"corvane-export\",\"version\":1" + extra + "}\n";
}
// The value is put into the JSON as given, so it may hold nothing that needs escaping. The order
// of the keys matters: the result is compared with real exports byte for byte.
std::string item(const std::string& site, const std::string& id, const std::string& value = "v") {
  return "{\"kind\":\"item\",\"site_id\":\"" + site + "\",\"id\":\"" + id +
         "\",\"type\":\"text\",\"created_at\":10,\"updated_at\":20,\"last_edited_by\":\"ann\","
         "\"value\":\"" + value + "\"}\n";
}
// The times, the editor and the value are fixed, so two versions differ only in their id, site and
// item.
std::string version(std::int64_t id, const std::string& site, const std::string& item) {
  return "{\"kind\":\"version\",\"version_id\":" + std::to_string(id) + ",\"site_id\":\"" + site +
         "\",\"content_id\":\"" + item +
         "\",\"type\":\"text\",\"created_at\":5,\"created_by\":\"bob\",\"value\":\"old\"}\n";
}
// The counts are taken from the caller and not worked out, so a test can also write an end line
// that is wrong.
std::string end(int items, int versions) {
  return "{\"kind\":\"end\",\"items\":" + std::to_string(items) +
         ",\"versions\":" + std::to_string(versions) + "}\n";
}

TEST_P(ExportImportOn, WhatTheStoreCannotTakeIsRefusedWithNothingWritten) {
  TestStore store(GetParam());
  // The store holds one item and version 3 beforehand, which gives the cases below something to
  // collide with.
  importInto(store.location(), header() + item("www", "a") + version(3, "www", "a") + end(1, 1));
  const std::string before = exportOf(store.location());

  struct Case {
    std::string input;
    std::vector<std::string> flags;
    std::string refusal;
  };
  // An item the store would accept. Placed before a faulty line, it would show up in the export if
  // anything were written before the refusal.
  const std::string fresh = item("new", "b");
  const std::vector<Case> cases = {
      {header() + item("www", "a") + end(1, 0), {},
       "line 2: the store already holds item \"a\" of site \"www\": give --replace-site \"www\" "
       "to replace that site"},
      {header() + fresh + version(3, "new", "b") + end(1, 1), {},
       "line 3: the store already holds version 3, of site \"www\", which the input does not hold"},
      {header() + fresh + "{\"kind\":\"item\"\n" + end(1, 0), {},
       "line 3: not a JSON object of an export: unexpected end of JSON input"},
      {header() + "{\"kind\":\"item\",\"site_id\":\"x\"}\n", {},
       "line 2: a line of kind item needs id"},
      {"{\"kind\":\"header\",\"format\":\"corvane-export\",\"version\":2}\n" + end(0, 0), {},
       "line 1: format version 2 is not the one this program reads (1)"},
      {fresh + end(1, 0), {}, "line 1: an export begins with its header line"},
      {header() + fresh, {}, "the input ends before its end line: it was cut short"},
      {"", {}, "the input is empty: want an export of corvane-admin"},
      {header() + fresh + end(2, 0), {},
       "line 3: the end line counts 2 items and 0 versions, but the input holds 1 and 0"},
      {header() + item("new", "c") + fresh + end(2, 0), {},
       "line 3: item \"b\" of site \"new\" is not after the item before it: items are in the "
       "order of site and id, each once"},
      {header() + fresh + version(9, "new", "b") + version(8, "new", "b") + end(1, 2), {},
       "line 4: version 8 of item \"b\" of site \"new\" is not after the version before it: "
       "versions are in the order of their ids, each once"},
      {header() + fresh + end(1, 0), {"--replace-site", "www"},
       "--replace-site \"www\": the input holds nothing of that site"},
      {header(",\"site_id\":\"www\"") + fresh + end(1, 0), {},
       "line 2: item \"b\" of site \"new\" is not of site \"www\", which the header names"},
      {header() + fresh + end(1, 0) + end(1, 0), {}, "line 4: a line after the end line"},
      {header() + fresh + version(0, "new", "b") + end(1, 1), {},
       "line 3: version 0 of item \"b\" of site \"new\": a version id of this store is from 1 to " +
           std::string(GetParam() == Backend::kSQLite ? "9223372036854775807" : "2147483647")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    std::vector<std::string> args = {"import"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Finished refused = admin(store.location(), args, c.input);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(message(refused), "import refused, nothing was written: " + c.refusal);
    // Checked after each case, which also lets all of them share one store, as none may leave a
    // trace for the next.
    EXPECT_EQ(exportOf(store.location()), before);
  }
}

TEST_P(ExportImportOn, OneSiteIsExportedAloneAndReplacedLeavingTheOthers) {
  TestStore source(GetParam());
  importInto(source.location(), header() + item("blog", "p") + item("www", "a", "new a") +
                                    item("www", "b", "new b") + version(40, "blog", "p") +
                                    version(41, "www", "a") + end(3, 2));
  const std::string www = exportOf(source.location(), {"--site", "www"});
  // The export of one site names it in the header, and its end line counts that site alone: two
  // items and one version of the three and two in the store.
  EXPECT_EQ(www, header(",\"site_id\":\"www\"") + item("www", "a", "new a") +
                     item("www", "b", "new b") + version(41, "www", "a") + end(2, 1));

  TestStore target(GetParam());
  // The target differs on purpose: www has another value for "a", an item "z" the source lacks,
  // and version 41 on that item. With the whole site replaced, the incoming version 41 of "a" may
  // take that id.
  importInto(target.location(), header() + item("blog", "q") + item("www", "a", "old a") +
                                    item("www", "z") + version(41, "www", "z") +
                                    version(42, "blog", "q") + end(3, 2));
  const std::string blog = exportOf(target.location(), {"--site", "blog"});
  Finished refused = admin(target.location(), {"import"}, www);
  EXPECT_EQ(refused.status, 1);
  importInto(target.location(), www, {"--replace-site", "www"});
  // Equal to the source's export, so "z" and the old version 41 are gone and not merged with the
  // new content.
  EXPECT_EQ(exportOf(target.location(), {"--site", "www"}), www);
  EXPECT_EQ(exportOf(target.location(), {"--site", "blog"}), blog);
}

TEST_P(ExportImportOn, NewVersionsAfterAnImportGetIdsPastTheImportedOnes) {
  TestStore store(GetParam());
  importInto(store.location(), header() + item("www", "a", "imported") + version(500, "www", "a") +
                                   end(1, 1));
  auto server = ServerProcess::startServing(store.location());
  ASSERT_TRUE(server->ready()) << server->stderrText();
  ApiClient api(server->port());
  ASSERT_EQ(api.update("www", "a", "changed").status, 200);
  ApiAnswer history = api.versions("www", "a");
  ASSERT_EQ(history.status, 200) << history.body;
  ASSERT_EQ(history.list("versions").size(), 2u) << history.body;
  // The update saves the imported state as a new version, listed first. It must be 501: numbering
  // that took no notice of imported ids could later run into them.
  EXPECT_EQ(history.list("versions")[0].at("version_id").as_int64(), 501) << history.body;
  EXPECT_EQ(history.list("versions")[1].at("version_id").as_int64(), 500) << history.body;
}

// While a server updates items, every export shows each item with as many versions as its value
// says it has had updates: the items and the versions were read at one moment.
TEST_P(ExportImportOn, AnExportWhileAServerWritesIsOfOneMoment) {
  TestStore store(GetParam());
  // With WAL a reader does not block the writer in SQLite, so the exports and the updates can
  // truly overlap.
  const std::string location =
      GetParam() == Backend::kSQLite ? store.location() + "?_journal_mode=WAL" : store.location();
  constexpr int kItems = 300;
  std::string seed = header();
  for (int i = 0; i < kItems; ++i) {
    char id[8];
    // Four digits with leading zeros make the order of the texts that of the numbers, as an import
    // demands: "0002" stands before "0010", whereas "10" would stand before "2".
    std::snprintf(id, sizeof id, "%04d", i);
    seed += item("www", id, "0");
  }
  importInto(location, seed + end(kItems, 0));
  auto server = ServerProcess::startServing(location);
  ASSERT_TRUE(server->ready()) << server->stderrText();

  std::atomic<bool> stop = false;
  std::atomic<int> updates = 0;
  std::thread writer([&] {
    ApiClient api(server->port());
    // The number of updates made to each item. It is written as the item's value, and each update
    // saves one version, so value and number of versions agree at any single moment.
    std::vector<int> counts(kItems, 0);
    // Ends the writer after 20 s even if it is never told to stop, so the join below cannot wait
    // for long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int n = 0; !stop && n < 100000 && std::chrono::steady_clock::now() < deadline; ++n) {
      // 7919 is a prime that does not divide 300, so the steps go 0, 119, 238, 57 and reach all
      // 300 items before one comes again.
      const int i = (n * 7919) % kItems;
      char id[8];
      std::snprintf(id, sizeof id, "%04d", i);
      if (api.update("www", id, std::to_string(counts[i] + 1)).status != 200) break;
      ++counts[i];
      ++updates;
    }
  });
  // Whether one export shows every item with as many versions as its value counts.
  const auto consistent = [&](int round) {
    Finished exported = admin(location, {"export"});
    EXPECT_EQ(exported.status, 0) << exported.err;
    std::map<std::string, int> versions;
    std::map<std::string, std::string> values;
    std::size_t at = 0;
    while (at < exported.out.size()) {
      // Each line of an export ends with a line break, the last one included, so the search finds
      // one as long as text is left.
      const std::size_t next = exported.out.find('\n', at);
      const boost::json::object line =
          boost::json::parse(exported.out.substr(at, next - at)).as_object();
      at = next + 1;
      // The header and end lines match neither kind and are passed over.
      if (line.at("kind") == "item") {
        values[std::string(line.at("id").as_string())] = std::string(line.at("value").as_string());
      }
      if (line.at("kind") == "version") ++versions[std::string(line.at("content_id").as_string())];
    }
    EXPECT_EQ(values.size(), static_cast<std::size_t>(kItems)) << "round " << round;
    for (const auto& [id, value] : values) {
      // An item without versions gets 0 from the map, which matches its seeded value "0". Had the
      // items been read after an update and the versions before it, the value would be one too
      // high here.
      EXPECT_EQ(value, std::to_string(versions[id])) << "item " << id << " in round " << round;
      if (value != std::to_string(versions[id])) return false;
    }
    return exported.status == 0 && values.size() == static_cast<std::size_t>(kItems);
  };
  int checked = 0;
  while (checked < 8 && consistent(checked)) ++checked;
  // Reached whatever the exports showed. No ASSERT may stand between the start of the thread and
  // its join, as leaving the test with the thread still joinable would end the whole program.
  stop = true;
  writer.join();
  EXPECT_EQ(checked, 8);
  // Without a single update the eight exports would have agreed trivially and proved nothing.
  EXPECT_GT(updates.load(), 0);
}

// An import into a SQLite store that a server writes to waits its turn for the write lock, and
// the server's writes wait for the import's commit: neither fails.
TEST(ExportImportSQLite, AnImportBesideAServerThatWritesWaitsItsTurn) {
  TestStore store(Backend::kSQLite);
  const std::string location = store.location() + "?_journal_mode=WAL";
  importInto(location, header() + item("www", "a", "0") + end(1, 0));
  auto server = ServerProcess::startServing(location);
  ASSERT_TRUE(server->ready()) << server->stderrText();
  std::atomic<bool> stop = false;
  std::atomic<int> updates = 0, failures = 0;
  // Updates one item without pause while the import runs, and counts the answers other than 200
  // instead of stopping at the first.
  std::thread writer([&] {
    ApiClient api(server->port());
    for (int n = 1; !stop && n < 100000; ++n) {
      (api.update("www", "a", std::to_string(n)).status == 200 ? updates : failures)++;
    }
  });
  std::string input = header();
  // Starting at 100000 gives every id six digits, p100000 to p119999, so they are in the order an
  // import needs. The 20000 items keep the import busy long enough to meet the server's writes.
  for (int i = 0; i < 20000; ++i) input += item("blog", "p" + std::to_string(100000 + i));
  Finished imported = admin(location, {"import"}, input + end(20000, 0));
  stop = true;
  writer.join();
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(updates.load(), 0);
  const std::string blog = exportOf(location, {"--site", "blog"});
  // The end line for blog must count all 20000 items and no version; the item of www is not part
  // of this export. On a failure only the last 200 characters are shown.
  EXPECT_TRUE(blog.ends_with(end(20000, 0))) << blog.substr(blog.size() - 200);
}

TEST(ExportImportCommandLine, EveryMisuseOfTheNewFlagsSaysWhatIsWrong) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Flags given twice, empty, without their argument or with the wrong command, and an argument
  // too many. A control character is shown escaped in the message, so the tab comes out as \t.
  const std::vector<Case> cases = {
      {{"export", "--site", "a", "--site", "b"}, "export takes at most one --site SITE"},
      {{"export", "--site="}, "--site \"\": a site may be neither empty nor hold control characters"},
      {{"export", "extra"}, "unexpected argument \"extra\""},
      {{"export", "--replace-site", "a"}, "--replace-site is only for import"},
      {{"import", "--site", "a"}, "--site is only for token create, webhook add and export"},
      {{"import", "--replace-site", "a\tb"},
       "--replace-site \"a\\tb\": a site may be neither empty nor hold control characters"},
      {{"import", "--replace-site"}, "flag needs an argument: --replace-site"},
      {{"token", "list", "--site", "a"}, "--site is only for token create, webhook add and export"},
      {{"export", "--name", "a"}, "--name is only for token create"},
  };
  for (const Case& c : cases) {
    Finished finished = admin(dir.file("store.db"), c.args);
    // Misuse of the command line exits with 2, unlike an import refused for its content, which
    // exits with 1.
    EXPECT_EQ(finished.status, 2) << c.line;
    EXPECT_EQ(finished.out, "") << c.line;
    EXPECT_EQ(message(finished), c.line);
    // The usage text follows the message on standard error, which is why message() looks at the
    // first line alone.
    EXPECT_NE(finished.err.find("export [--site SITE]"), std::string::npos) << finished.err;
  }
}

// Each test of the suite runs once for each backend at hand, and the backend's name becomes part
// of the test's name.
INSTANTIATE_TEST_SUITE_P(Backends, ExportImportOn, ::testing::ValuesIn(availableBackends()),
                         [](const auto& instance) { return backendName(instance.param); });

}  // namespace
}  // namespace corvane::testing

// The SQLite file's journal under the server: in every journal mode a location may name, a
// refused write leaves nothing behind.
#include <gtest/gtest.h>

#include <string>

#include "support/api_client.h"
#include "support/server_process.h"

namespace corvane::testing {
namespace {

TEST(SQLiteJournal, ARefusedUpdateStoresNoVersionInEveryJournalModeServed) {
  struct Case {
    std::string mode;
    bool serves;  // OFF cannot roll back to the refused write's savepoint: it stops the start
  };
  const Case cases[] = {{"DELETE", true}, {"TRUNCATE", true}, {"PERSIST", true},
                        {"MEMORY", true}, {"WAL", true},      {"OFF", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    auto server = ServerProcess::startServing(dir.file("journal.db") + "?_journal_mode=" + c.mode);
    EXPECT_EQ(server->ready(), c.serves) << server->stderrText();
    if (!server->ready()) {
      EXPECT_EQ(server->wait(), 1);
      continue;
    }
    ApiClient api(server->port());
    ASSERT_EQ(api.create("site", "page", "one").status, 201);
    // The type fails the table's CHECK after the replaced value was saved as a version.
    ApiAnswer refused =
        api.call("PUT", "/api/content/page?site_id=site", R"({"value":"two","type":"html"})");
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_EQ(api.versions("site", "page").body, "{\"versions\":[]}\n");
    EXPECT_EQ(api.call("GET", "/api/content/page?site_id=site").text("value"), "one");
  }
}

}  // namespace
}  // namespace corvane::testing

// A SQLite file that another process changes beside the server: each read answers the change at
// once, also of an item or a site the server has just answered, and the server's own writes
// interleave with the other process's.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/api_client.h"
#include "support/backends.h"
#include "support/exec_elsewhere.h"
#include "support/server_process.h"

namespace corvane::testing {
namespace {

std::vector<std::string> idsOf(const ApiAnswer& answer) {
  std::vector<std::string> ids;
  for (const auto& item : answer.list("content")) ids.emplace_back(item.at("id").as_string());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// In either journal mode: outside WAL mode the kept answers watch the file's change counter, in
// WAL mode its wal-index.
class SharedSQLiteFile : public ::testing::TestWithParam<std::string> {};

TEST_P(SharedSQLiteFile, EveryReadAnswersTheChangesOfAnotherProcess) {
  TestStore store(Backend::kSQLite);
  auto server = ServerProcess::startServing(store.location() + GetParam());
  ASSERT_TRUE(server->ready()) << server->stderrText();
  ApiClient api(server->port());
  ASSERT_EQ(api.create("site", "hero", "first").status, 201);

  struct Step {
    std::string by;         // "server": a PUT of the value through the API; else SQL run elsewhere
    std::string heroValue;  // "" once it is gone
    std::vector<std::string> ids;
  };
  const Step steps[] = {
      {"", "first", {"hero"}},
      {"UPDATE content SET value = 'second' WHERE id = 'hero'", "second", {"hero"}},
      {"server", "third", {"hero"}},
      {"INSERT INTO content (id, site_id, value, type, last_edited_by) VALUES ('extra', 'site', "
       "'x', "
       "'text', 'w')",
       "third",
       {"extra", "hero"}},
      {"UPDATE content SET value = 'fourth' WHERE id = 'hero'", "fourth", {"extra", "hero"}},
      {"DELETE FROM content WHERE id = 'hero'", "", {"extra"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.by);
    if (step.by == "server") {
      ASSERT_EQ(api.update("site", "hero", step.heroValue).status, 200);
    } else if (!step.by.empty()) {
      execElsewhere(store.location(), step.by);
    }
    // Twice: the first read may keep its answer for the second.
    for (int read = 0; read < 2; ++read) {
      ApiAnswer hero = api.call("GET", "/api/content/hero?site_id=site");
      if (step.heroValue.empty()) {
        EXPECT_EQ(hero.status, 404) << hero.body;
      } else {
        EXPECT_EQ(hero.text("value"), step.heroValue);
      }
      EXPECT_EQ(idsOf(api.call("GET", "/api/content?site_id=site")), step.ids);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(JournalModes, SharedSQLiteFile,
                         ::testing::Values(std::string(), std::string("?_journal_mode=WAL")),
                         [](const auto& mode) { return mode.param.empty() ? "Default" : "WAL"; });

}  // namespace
}  // namespace corvane::testing

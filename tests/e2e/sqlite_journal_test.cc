// The SQLite file's journal under the server: in every journal mode a location may name, a
// refused write leaves nothing behind; in WAL mode the log is cut back after large writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/tuning.h"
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

std::uintmax_t sizeOf(const std::string& path) {
  std::error_code missing;
  const std::uintmax_t size = std::filesystem::file_size(path, missing);
  return missing ? 0 : size;
}

TEST(SQLiteJournal, TheWalLogIsCutBackToItsLimitAfterLargeWrites) {
  TempDir dir;
  const std::string file = dir.file("wal.db");
  auto server = ServerProcess::startServing(file + "?_journal_mode=WAL");
  ASSERT_TRUE(server->ready()) << server->stderrText();
  ApiClient api(server->port());
  ASSERT_EQ(api.create("site", "big", "start").status, 201);

  // Each update writes its value and saves the one it replaces, up to 25 MiB in one commit here;
  // each value is under the 16 MiB body limit, 69 MiB in all.
  const int mebibytes[] = {8, 15, 10, 13, 9, 14};
  std::uintmax_t largest = 0;
  char letter = 'a';
  for (const int size : mebibytes) {
    ASSERT_EQ(api.update("site", "big", std::string(std::size_t(size) << 20, letter++)).status, 200);
    largest = std::max(largest, sizeOf(file + "-wal"));
  }
  // The first of these saves the last large value; each commit that takes the log past its mark
  // copies it back, and the next one starts it over.
  for (const char* value : {"small 1", "small 2", "small 3"}) {
    ASSERT_EQ(api.update("site", "big", value).status, 200);
  }
  const std::uintmax_t limit = tuning::kWalSizeLimitBytes;
  EXPECT_GT(largest, limit) << "the writes never took the log past its limit";
  EXPECT_LE(sizeOf(file + "-wal"), limit) << "largest while writing: " << largest;
  EXPECT_EQ(api.call("GET", "/api/content/big?site_id=site").text("value"), "small 3");
}

}  // namespace
}  // namespace corvane::testing

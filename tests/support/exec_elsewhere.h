// SQL run on a store's file by the test process itself: another program writing the file under
// the server, as a script or a second server would.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>

namespace corvane::testing {

// Runs sql on the file through a connection of the test process's own.
inline void execElsewhere(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message != nullptr ? message : "") << " in: " << sql;
  sqlite3_free(message);
  sqlite3_close(db);
}

}  // namespace corvane::testing

// Test helpers for the storage tests: a temporary directory that is removed with its contents,
// direct engine access for setting up files the way no query set would, and printers that make
// failed comparisons of rows readable.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/models.h"

namespace corvane::db::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-db-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of name inside the directory, joined as text so that odd names stay as written.
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Runs sql on the file at path through a connection of its own, outside the code under test.
inline void rawExec(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << sqlite3_errmsg(db);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message != nullptr ? message : "") << " in: " << sql;
  sqlite3_free(message);
  sqlite3_close(db);
}

// The message of a failed result, or a note that it succeeded, for comparisons that show both.
template <class R>
std::string errorText(const R& result) {
  return result.ok() ? std::string("<success>") : result.error().message();
}

}  // namespace corvane::db::testing

namespace corvane::db {

inline std::ostream& operator<<(std::ostream& out, const Content& c) {
  return out << "{" << c.ID << ", " << c.SiteID << ", " << c.Value << ", " << c.Type << ", " << c.CreatedAt
             << ", " << c.UpdatedAt << ", " << c.LastEditedBy << "}";
}

template <class VersionId>
std::ostream& operator<<(std::ostream& out, const BasicContentVersion<VersionId>& v) {
  return out << "{" << v.VersionID << ", " << v.ContentID << ", " << v.SiteID << ", " << v.Value << ", "
             << v.Type << ", " << v.CreatedAt << ", " << v.CreatedBy << "}";
}

}  // namespace corvane::db

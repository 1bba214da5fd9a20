// Direct access to a server's SQLite file from the test side, as another process would have it:
// to check its integrity and schema, and to hold its write lock.
//
// Thread safety: a StoreFile is used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane::testing {

class StoreFile {
 public:
  // Opens the file read-write (opening recovers a hot journal left by a killed writer, as any
  // SQLite client does); ok() tells whether it worked.
  explicit StoreFile(const std::string& path);

  bool ok() const { return db_ != nullptr; }
  // Runs statements that yield no rows; the engine's message on failure, else the empty text.
  std::string exec(const std::string& sql);
  // The rows of a query, each row's columns joined with "|".
  std::vector<std::string> rows(const std::string& sql);

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

}  // namespace corvane::testing

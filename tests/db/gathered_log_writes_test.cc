// A connection's appends to its write-ahead log gathered into few writes: whatever it commits is in
// the log's file when its COMMIT returns, for a connection of the default VFS reading meanwhile
// and for a copy of the files taken then (what a process that died there would leave), across the
// log's restarts and pages spilled and written again within a transaction; and in each way the
// engine may write a log, gathered or not.
#include "db/sqlite/gathered_log_writes.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "db/db_fixture.h"

namespace corvane::db::sqlite {
namespace {

using Db = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
using RowValues = std::map<int, std::string>;

Db openDb(const std::string& uri, const char* vfs) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, vfs);
  Db db(raw, sqlite3_close);
  EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(raw);
  return db;
}

void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message != nullptr ? message : "") << " in: " << sql;
  sqlite3_free(message);
}

RowValues readAll(sqlite3* db) {
  RowValues rows;
  sqlite3_stmt* raw = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT id, v FROM t", -1, &raw, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> select(raw, sqlite3_finalize);
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    rows[sqlite3_column_int(raw, 0)] = std::string(
        static_cast<const char*>(sqlite3_column_blob(raw, 1)),
        static_cast<std::size_t>(sqlite3_column_bytes(raw, 1)));
  }
  EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
  return rows;
}

// How rows read differ from the rows committed, or nothing when they are the same.
std::string differences(const RowValues& read, const RowValues& committed) {
  if (read.size() != committed.size()) {
    return std::to_string(read.size()) + " rows, not " + std::to_string(committed.size());
  }
  for (const auto& [id, value] : committed) {
    auto found = read.find(id);
    if (found == read.end()) return "row " + std::to_string(id) + " is missing";
    if (found->second != value) return "row " + std::to_string(id) + " holds another value";
  }
  return "";
}

// The write system calls this process has made so far.
long writeCalls() {
  std::ifstream io("/proc/self/io");
  std::string name;
  long value = 0;
  while (io >> name >> value) {
    if (name == "syscw:") return value;
  }
  ADD_FAILURE() << "no syscw in /proc/self/io";
  return 0;
}

// What a commit of many new frames costs in write calls: a few when they are gathered, two a frame
// when they are not, and uncounted when the transaction has spilled pages.
enum class Writes { kGathered, kTwoAFrame, kUncounted };

struct LogCase {
  const char* name;
  const char* uriOptions;  // after the file's name
  const char* pragmas;     // on the writer, before anything else
  bool readerAlongside;    // a second connection can have the file open meanwhile
  Writes writes;
};

void PrintTo(const LogCase& logCase, std::ostream* out) { *out << logCase.name; }

class GatheredLogWrites : public ::testing::TestWithParam<LogCase> {
 protected:
  testing::TempDir dir_;
};

// Commits transactions of 1 to 97 rows of 700 bytes each, new rows and rows written before, and
// after each one compares what the file holds with what was committed. Every 40 commits a
// checkpoint restarts the log, so that the next commit writes the log from its start again.
TEST_P(GatheredLogWrites, EveryCommitIsInTheLogFileWhenItReturns) {
  const LogCase& param = GetParam();
  const std::string path = dir_.file("log.db");
  Db writer = openDb("file:" + path + param.uriOptions, gatheredLogWritesVfs());
  sqlite3_vfs* used = nullptr;
  ASSERT_EQ(sqlite3_file_control(writer.get(), "main", SQLITE_FCNTL_VFS_POINTER, &used), SQLITE_OK);
  ASSERT_STREQ(used->zName, gatheredLogWritesVfs());
  exec(writer.get(), param.pragmas);
  exec(writer.get(), "CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB NOT NULL)");
  Db reader = param.readerAlongside ? openDb(path, nullptr) : Db(nullptr, sqlite3_close);

  RowValues committed;
  long mostWritesPerCommit = 0;
  for (int k = 0; k < 120; ++k) {
    const int rows = 1 + (k * 7) % 97;
    exec(writer.get(), "BEGIN IMMEDIATE");
    // Each row is written twice, so that a page spilled after the first write is written again.
    for (int pass = 0; pass < 2; ++pass) {
      for (int i = 0; i < rows; ++i) {
        const int id = (k * 13 + i * 5) % 1500;
        std::string value(700, static_cast<char>('a' + (k + i + pass) % 26));
        value += std::to_string(k);
        exec(writer.get(), "INSERT OR REPLACE INTO t VALUES (" + std::to_string(id) + ", CAST('" +
                               value + "' AS BLOB))");
        committed[id] = value;
      }
    }
    const long writesBefore = writeCalls();
    exec(writer.get(), "COMMIT");
    if (rows >= 90) mostWritesPerCommit = std::max(mostWritesPerCommit, writeCalls() - writesBefore);

    if (reader) {
      ASSERT_EQ(differences(readAll(reader.get()), committed), "")
          << "read by another connection after commit " << k;
    }
    if (k % 10 == 9) {
      // What a process that died right after this commit would leave on disk.
      const std::string copy = dir_.file("copy-" + std::to_string(k) + ".db");
      std::filesystem::copy_file(path, copy);
      std::filesystem::copy_file(path + "-wal", copy + "-wal");
      Db recovered = openDb(copy, nullptr);
      ASSERT_EQ(differences(readAll(recovered.get()), committed), "")
          << "recovered from a copy after commit " << k;
    }
    if (k % 40 == 39) {
      exec(reader ? reader.get() : writer.get(), "PRAGMA wal_checkpoint(RESTART)");
    }
  }
  // 90 rows or more, each on a page of its own once the table fills: 90 frames of 4,120 bytes or
  // more, in six writes of 64 KiB and the rest when gathered, and two writes each when not.
  if (param.writes == Writes::kGathered) {
    EXPECT_LE(mostWritesPerCommit, 12);
  } else if (param.writes == Writes::kTwoAFrame) {
    EXPECT_GE(mostWritesPerCommit, 180);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Logs, GatheredLogWrites,
    ::testing::Values(
        LogCase{"Shared", "",
                "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;",
                true,
                Writes::kGathered},
        // The wal-index then lives in the connection's own memory, with no barrier between the
        // log and another reader: the frames must be out all the same.
        LogCase{"Exclusive", "", "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;",
                false,
                Writes::kGathered},
        // A cache of ten pages spills a transaction's pages into the log before its commit, which
        // then writes them again in place and rewrites their frames' checksums.
        LogCase{"SpilledPages", "",
                "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=10;", true,
                Writes::kUncounted},
        // Without powersafe overwrite a commit is padded to a sector and may split a frame there.
        LogCase{"PaddedFrames", "?psow=0", "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;",
                true, Writes::kTwoAFrame}),
    [](const ::testing::TestParamInfo<LogCase>& logCase) { return std::string(logCase.param.name); });

}  // namespace
}  // namespace corvane::db::sqlite

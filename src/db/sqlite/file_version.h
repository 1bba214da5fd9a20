// What tells the kept answers that a SQLite file changed since they were read: a version of the
// file that every commit of any connection or process moves on, read without a lock. Outside WAL
// mode it is the file header's change counter (db/sqlite/change_counter.h), in WAL mode the
// wal-index header (db/sqlite/wal_index.h).
//
// Thread safety: read() and oneCommitAfter() may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>

namespace corvane::db::sqlite {

class FileVersion {
 public:
  virtual ~FileVersion() = default;

  // The version the file holds now; nullopt when it cannot be told, and nothing kept is trusted.
  virtual std::optional<std::uint64_t> read() const = 0;

  // Whether `after` is a version that exactly one commit can leave after `before`: what this
  // process's writer, holding the write lock, expects of its own commit.
  virtual bool oneCommitAfter(std::uint64_t before, std::uint64_t after) const = 0;
};

}  // namespace corvane::db::sqlite

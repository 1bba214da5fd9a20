// The version of a SQLite file in WAL mode, read from its wal-index header: the header that every
// connection of every process reads at the start of each read transaction to learn what the log
// holds, in the shared memory (the "-shm" file) that the engine maps for them all. Reading it
// takes a few loads of that memory and one pread of the file's own header, and no lock, where a
// read transaction takes the engine's locks and reads the same header.
//
// Why its version moves with every change, and only then:
// - A commit, of any connection or process, appends its frames to the log and then writes the
//   header anew before it returns: the second of its two copies, a barrier, then the first. Its
//   transaction counter goes up by one with each commit; a transaction that changes no page, and
//   a rollback, leave the header as it was. So a read that starts after a commit has returned
//   sees that commit's header.
// - The version is that counter in its low 32 bits and, in its high 32 bits, a mix of the rest
//   of the header that moves with the log (its last frame and that frame's checksums, the log's
//   salts, the file's page count), so that neither the counter's wrapping around nor a header
//   rebuilt by a recovery can bring back an old version for another content.
// - Checkpoints copy the log into the file and change no content. A passive or full one leaves
//   the header as it is; one that restarts or truncates the log gives it new salts and so a new
//   version, and what is kept is forgotten once and read again.
// - A log restart by the next writer comes with that writer's commit: the counter still goes up
//   by one, which is all that oneCommitAfter() asks of the writer's own commit, while no other
//   commit can come between the writer's start and its commit (it holds the write lock).
// - The journal mode cannot change under it: a connection of its own stays open on the file for
//   its whole life, the engine refuses to leave WAL mode ("database is locked") while another
//   connection has the file open in it, and only the last connection to close removes the
//   shared memory.
// - A file truncated underneath, or turned out of WAL mode while no connection had it open,
//   shows in the file's own header, which is read with every version: a header that is not whole,
//   or no longer says WAL, gives no version.
// - A file replaced underneath (another renamed over its path) is not seen, as outside WAL mode:
//   the process's connections go on reading the file they opened, and so does this.
// A reader that finds the header's two copies unequal (a commit writing it at that moment) gets no
// version, and reads from the store.
//
// Thread safety: read() from any number of threads at once.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "db/sqlite/file_version.h"

namespace corvane::db::sqlite {

class WalIndex final : public FileVersion {
 public:
  // The index of the file at path, through a connection of its own that it holds open; an error
  // when the file is not in WAL mode or its index is not in shared memory (with
  // locking_mode=EXCLUSIVE the engine keeps it in the one connection's own memory).
  static Result<std::unique_ptr<WalIndex>> open(const std::string& path);

  WalIndex(const WalIndex&) = delete;
  WalIndex& operator=(const WalIndex&) = delete;
  ~WalIndex() override;

  std::optional<std::uint64_t> read() const override;
  bool oneCommitAfter(std::uint64_t before, std::uint64_t after) const override {
    return static_cast<std::uint32_t>(after) == static_cast<std::uint32_t>(before + 1);
  }

 private:
  WalIndex(sqlite3* connection, const volatile std::uint32_t* header, int fd)
      : connection_(connection), header_(header), fd_(fd) {}

  sqlite3* connection_;
  const volatile std::uint32_t* header_;  // the index's first region, mapped by the engine
  int fd_;                                // the database file, for its own header
};

}  // namespace corvane::db::sqlite

// Checkpoints of a file in WAL mode, on a thread of their own. The engine runs each one inside
// the commit that takes the log past its mark, on the committing thread: the writer copies the
// log into the file and flushes both, and every write queued behind it waits that long. Here a
// commit only reports how long the log has grown, and the checkpointer's thread does the copying
// on a connection of its own while the writer goes on.
//
// The log starts again from its beginning only when a write begins with all of it copied, which
// a checkpoint running beside a steady stream of commits never achieves. So once the log passes
// a second, higher mark, the committing thread waits for the checkpoint that is running and
// copies what came after it itself; the next write then starts the log again.
//
// Thread safety: onCommit may be called from any connection's commit at any time.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <thread>

#include "base/mutex.h"
#include "db/sqlite/location.h"

namespace corvane::db::sqlite {

class Connection;

class WalCheckpointer {
 public:
  // `settings` open the checkpointer's own connection, at its first checkpoint.
  explicit WalCheckpointer(OpenSettings settings);
  // Waits for a running checkpoint, then stops the thread and closes its connection.
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // The WAL hook of the pool's connections (sqlite3_wal_hook): called after each commit with the
  // frames now in the log.
  static int onCommit(void* checkpointer, sqlite3* db, const char* schema, int frames);

  // Checkpoints run on the thread so far, for tests.
  int passes() const CORVANE_EXCLUDES(mu_);

 private:
  void wake() CORVANE_EXCLUDES(mu_);
  // Runs a passive checkpoint on db once no other one is running; false when stopping.
  bool checkpointAlone(sqlite3* db) CORVANE_EXCLUDES(mu_);
  void run() CORVANE_EXCLUDES(mu_);

  const OpenSettings settings_;
  std::unique_ptr<Connection> connection_;  // the thread's own; opened by it
  mutable Mutex mu_;
  CondVar changed_;
  bool wanted_ CORVANE_GUARDED_BY(mu_) = false;
  bool running_ CORVANE_GUARDED_BY(mu_) = false;  // a checkpoint is copying the log
  bool stopping_ CORVANE_GUARDED_BY(mu_) = false;
  int passes_ CORVANE_GUARDED_BY(mu_) = 0;
  std::thread thread_ CORVANE_GUARDED_BY(mu_);  // started at the first checkpoint
};

}  // namespace corvane::db::sqlite

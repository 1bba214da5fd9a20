#include "db/sqlite/wal_checkpointer.h"

#include <utility>

#include "base/tuning.h"
#include "db/sqlite/connection.h"

namespace corvane::db::sqlite {

WalCheckpointer::WalCheckpointer(OpenSettings settings) : settings_(std::move(settings)) {}

WalCheckpointer::~WalCheckpointer() {
  std::thread thread;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    changed_.notifyAll();
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

int WalCheckpointer::onCommit(void* checkpointer, sqlite3* db, const char*, int frames) {
  auto& self = *static_cast<WalCheckpointer*>(checkpointer);
  if (frames >= tuning::kCatchUpFrames) {
    (void)self.checkpointAlone(db);
  } else if (frames >= tuning::kCheckpointFrames) {
    self.wake();
  }
  return SQLITE_OK;
}

int WalCheckpointer::passes() const {
  MutexLock lock(mu_);
  return passes_;
}

void WalCheckpointer::wake() {
  MutexLock lock(mu_);
  if (stopping_) return;
  wanted_ = true;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  changed_.notifyAll();
}

bool WalCheckpointer::checkpointAlone(sqlite3* db) {
  {
    MutexLock lock(mu_);
    while (!stopping_ && running_) changed_.wait(mu_);
    if (stopping_) return false;
    running_ = true;
  }
  // A passive checkpoint waits for no reader and no writer; frames a reader still needs stay in
  // the log until a later one.
  (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  MutexLock lock(mu_);
  running_ = false;
  changed_.notifyAll();
  return true;
}

void WalCheckpointer::run() {
  while (true) {
    {
      MutexLock lock(mu_);
      while (!stopping_ && !wanted_) changed_.wait(mu_);
      if (stopping_) return;
      wanted_ = false;
    }
    // Opened before the checkpoint counts as running: opening may wait out the busy timeout,
    // and a committing thread that catches up must not wait that long.
    if (!connection_) {
      OpenSettings own = settings_;
      own.checkpointer = nullptr;
      Result<std::unique_ptr<Connection>> opened = Connection::open(own);
      if (!opened) continue;  // the committing threads' own checkpoints bound the log meanwhile
      connection_ = std::move(*opened);
    }
    if (!checkpointAlone(connection_->handle())) return;
    MutexLock lock(mu_);
    ++passes_;
  }
}

}  // namespace corvane::db::sqlite

#include "db/sqlite/write_queue.h"

#include <vector>

#include "db/sqlite/errors.h"
#include "db/sqlite/pool.h"

namespace corvane::db::sqlite {

WriteQueue::WriteQueue(Pool& pool) : pool_(pool), writer_([this] { writerLoop(); }) {}

WriteQueue::~WriteQueue() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    queued_.notifyAll();
  }
  writer_.join();
}

Status WriteQueue::run(Work work) {
  Job job{std::move(work)};
  MutexLock lock(mu_);
  if (stopping_) return closedError();
  queue_.push_back(&job);
  queued_.notifyOne();
  while (!job.done) finished_.wait(mu_);
  return std::move(job.status);
}

void WriteQueue::writerLoop() {
  std::vector<Job*> batch;
  batch.reserve(kMaxWritesPerCommit);
  while (true) {
    {
      MutexLock lock(mu_);
      while (queue_.empty() && !stopping_) queued_.wait(mu_);
      if (queue_.empty()) return;  // stopping, and nothing left to run
      while (!queue_.empty() && batch.size() < kMaxWritesPerCommit) {
        batch.push_back(queue_.front());
        queue_.pop_front();
      }
    }
    Status committed = commitBatch(batch);
    MutexLock lock(mu_);
    for (Job* job : batch) {
      if (!committed) job->status = committed;
      job->done = true;
    }
    finished_.notifyAll();
    batch.clear();
  }
}

Status WriteQueue::commitBatch(const std::vector<Job*>& batch) {
  Result<Transaction> transaction = pool_.begin();
  if (!transaction) return transaction.error();
  for (Job* job : batch) {
    if (Status opened = transaction->ExecContext("SAVEPOINT write", {}); !opened) return opened;
    if (!job->work(*transaction)) {
      if (Status undone = transaction->ExecContext("ROLLBACK TO write", {}); !undone) return undone;
    }
    if (Status released = transaction->ExecContext("RELEASE write", {}); !released) return released;
  }
  return transaction->commit();
}

}  // namespace corvane::db::sqlite

#include "db/sqlite/write_queue.h"

#include <vector>

#include "db/sqlite/errors.h"
#include "db/sqlite/pool.h"

namespace corvane::db::sqlite {

WriteQueue::WriteQueue(Pool& pool, AnswerCache* answers)
    : pool_(pool), answers_(answers), writer_([this] { writerLoop(); }) {}

WriteQueue::~WriteQueue() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    queued_.notifyAll();
  }
  writer_.join();
}

Status WriteQueue::run(Work work, ContentKey changes) { return enqueue(std::move(work), changes); }

Status WriteQueue::run(Work work) { return enqueue(std::move(work), std::nullopt); }

Status WriteQueue::enqueue(Work work, std::optional<ContentKey> changes) {
  std::future<Woken> result;
  {
    MutexLock lock(mu_);
    if (stopping_) return closedError();
    result = queue_.emplace_back(Job{std::move(work), changes, {}}).woken.get_future();
    queued_.notifyOne();
  }
  const Woken woken = result.get();
  wakeFollowers(woken);
  return woken.wakes->committed;
}

void WriteQueue::wakeFollowers(const Woken& woken) {
  for (std::size_t follower : {2 * woken.place + 1, 2 * woken.place + 2}) {
    if (follower < woken.wakes->callers.size()) {
      woken.wakes->callers[follower].set_value(Woken{woken.wakes, follower});
    }
  }
}

void WriteQueue::writerLoop() {
  std::vector<Job> batch;
  batch.reserve(kMaxWritesPerCommit);
  while (true) {
    {
      MutexLock lock(mu_);
      while (queue_.empty() && !stopping_) queued_.wait(mu_);
      if (queue_.empty()) return;  // stopping, and nothing left to run
    }
    pool_.yieldToReaders();
    {
      MutexLock lock(mu_);
      while (!queue_.empty() && batch.size() < kMaxWritesPerCommit) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    // The callers are woken only once their batch has ended.
    auto wakes = std::make_shared<Wakes>(Wakes{commitBatch(batch), {}});
    wakes->callers.reserve(batch.size());
    for (Job& job : batch) wakes->callers.push_back(std::move(job.woken));
    batch.clear();
    wakes->callers.front().set_value(Woken{wakes, 0});
  }
}

Status WriteQueue::commitBatch(std::vector<Job>& batch) {
  Result<Transaction> transaction = pool_.begin();
  if (!transaction) return transaction.error();
  AnswerCache::Write answers = answers_ != nullptr ? answers_->beginWrite() : AnswerCache::Write();
  for (Job& job : batch) {
    if (Status opened = transaction->ExecContext("SAVEPOINT write", {}); !opened) return opened;
    if (job.work(*transaction)) {
      if (job.changes) {
        answers.changes(*job.changes);
      } else {
        answers.changesAnything();
      }
    } else if (Status undone = transaction->ExecContext("ROLLBACK TO write", {}); !undone) {
      return undone;
    }
    if (Status released = transaction->ExecContext("RELEASE write", {}); !released) return released;
  }
  answers.commitStarts(transaction->changedRows());
  Status committed = transaction->commit();
  if (committed) answers.committed();
  return committed;
}

}  // namespace corvane::db::sqlite

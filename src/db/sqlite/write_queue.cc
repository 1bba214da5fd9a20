#include "db/sqlite/write_queue.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "db/savepoint.h"
#include "db/sqlite/connection.h"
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

Status WriteQueue::run(Work work, ContentKey changes, AfterCommit afterCommit) {
  return enqueue(Job{std::move(work), changes, false, std::move(afterCommit), {}});
}

Status WriteQueue::run(Work work) {
  return enqueue(Job{std::move(work), std::nullopt, false, {}, {}});
}

Status WriteQueue::runUnkept(Work work) {
  return enqueue(Job{std::move(work), std::nullopt, true, {}, {}});
}

Status WriteQueue::enqueue(Job job) {
  std::future<Woken> result;
  {
    MutexLock lock(mu_);
    if (stopping_) return closedError();
    result = queue_.emplace_back(std::move(job)).woken.get_future();
    depth_.fetch_add(1, std::memory_order_relaxed);
    queued_.notifyOne();
  }
  const Woken woken = result.get();
  wakeFollowers(woken);
  return woken.wakes->committed;
}

WriteQueue::Stats WriteQueue::stats() const {
  Stats stats;
  stats.depth = depth_.load(std::memory_order_relaxed);
  writesPerCommit_.addTo(stats.writesPerCommit);
  commitTime_.addTo(stats.commitTime);
  return stats;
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
  batch.reserve(tuning::kMaxWritesPerCommit);
  std::vector<bool> kept;
  while (true) {
    {
      MutexLock lock(mu_);
      while (queue_.empty() && !stopping_) queued_.wait(mu_);
      if (queue_.empty()) return;  // stopping, and nothing left to run
    }
    pool_.yieldToReaders();
    {
      MutexLock lock(mu_);
      while (!queue_.empty() && batch.size() < tuning::kMaxWritesPerCommit) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    // A batch of writes that each name their item first runs without savepoints; one that must
    // be taken back after it changed rows sends the whole batch through savepoints again.
    const bool named = std::all_of(batch.begin(), batch.end(),
                                   [](const Job& job) { return job.changes.has_value(); });
    BatchEnd end = commitBatch(batch, kept, named ? Undo::kWholeBatch : Undo::kEachWrite);
    if (end.again) end = commitBatch(batch, kept, Undo::kEachWrite);
    const auto unrun = batch.begin() + static_cast<std::ptrdiff_t>(end.ran);
    if (unrun != batch.end()) {
      // What the commit had no room for goes first into the next one, in its order.
      MutexLock lock(mu_);
      queue_.insert(queue_.begin(), std::make_move_iterator(unrun),
                    std::make_move_iterator(batch.end()));
    }
    batch.erase(unrun, batch.end());
    depth_.fetch_sub(batch.size(), std::memory_order_relaxed);
    // The callers are woken only once their batch has ended.
    auto wakes = std::make_shared<Wakes>(Wakes{std::move(end.committed), {}});
    if (wakes->committed) {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (kept[i] && batch[i].afterCommit) batch[i].afterCommit();
      }
    }
    wakes->callers.reserve(batch.size());
    for (Job& job : batch) wakes->callers.push_back(std::move(job.woken));
    batch.clear();
    wakes->callers.front().set_value(Woken{wakes, 0});
  }
}

WriteQueue::BatchEnd WriteQueue::commitBatch(std::vector<Job>& batch, std::vector<bool>& kept,
                                              Undo undo) {
  kept.assign(batch.size(), false);
  const auto failed = [&batch](Error error) { return BatchEnd{std::move(error), batch.size()}; };
  const auto began = std::chrono::steady_clock::now();
  Result<Transaction> transaction = pool_.begin();
  if (!transaction) return failed(transaction.error());
  // The schema's one trigger sets updated_at of every updated row, as UpdateContent, the one
  // update of content, does itself with the same value ('now' is one instant within a
  // statement's step): in the writer's transaction it only wrote each row again (a second seek,
  // row and index entry, and a temporary table), a tenth of the writer's instructions per PUT.
  // The writer turns it off on the connection it commits on and leaves it off for the reads
  // that borrow the connection next, which fire no trigger: each switch makes every statement
  // kept on the connection, the readers' too, be prepared again, and switching back after each
  // commit cost the writer 7% of its time under PUTs. A statement that writes outside this
  // transaction turns them on again first (Connection::prepare); every other program fires it.
  if (Status off = transaction->connection().fireTriggers(false); !off) {
    return failed(std::move(off).error());
  }
  AnswerCache::Write answers = answers_ != nullptr ? answers_->beginWrite() : AnswerCache::Write();
  const std::int64_t rowsChangedBefore = transaction->connection().rowsChanged();
  std::size_t ran = 0;
  for (; ran < batch.size(); ++ran) {
    if (ran > 0 && transaction->connection().cacheBytes() >= tuning::kMaxCommitCacheBytes) break;
    if (undo == Undo::kWholeBatch) {
      const std::int64_t rowsChanged = transaction->connection().rowsChanged();
      kept[ran] = batch[ran].work(*transaction);
      // Work refused before it wrote leaves nothing to take back. Work refused after it changed
      // rows, or a transaction that the engine ended on an error, sends the batch through
      // savepoints, where the others' work is kept apart from it (or the batch fails as before).
      if (!transaction->connection().inTransaction() ||
          (!kept[ran] && transaction->connection().rowsChanged() != rowsChanged)) {
        return BatchEnd{Status::success(), 0, true};
      }
    } else {
      Result<Savepoint<DBTX>> savepoint = Savepoint<DBTX>::open(*transaction);
      if (!savepoint) return failed(savepoint.error());
      kept[ran] = batch[ran].work(*transaction);
      if (Status ended = kept[ran] ? savepoint->release() : savepoint->rollBack(); !ended) {
        return failed(std::move(ended).error());
      }
    }
    if (!kept[ran]) continue;
    if (batch[ran].changes) {
      answers.changes(*batch[ran].changes);
    } else if (!batch[ran].keptNothing) {
      answers.changesAnything();
    }
  }
  // A row changed also by work a savepoint undid makes the engine count the commit as a change.
  answers.commitStarts(transaction->connection().rowsChanged() != rowsChangedBefore);
  Status committed = transaction->commit();
  if (committed) {
    answers.committed();
    writesPerCommit_.observe(kWritesPerCommitBounds, ran);
    const auto took = std::chrono::nanoseconds(std::chrono::steady_clock::now() - began);
    commitTime_.observe(kCommitTimeBounds, static_cast<std::uint64_t>(took.count()));
  }
  return BatchEnd{std::move(committed), ran};
}

}  // namespace corvane::db::sqlite

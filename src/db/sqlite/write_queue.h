// Group commit for the writes of this process: one writer thread runs queued write sequences
// inside one shared transaction, so that one sequence's failure touches no other, and wakes
// their callers only after the commit, so a success still means durable. A batch of sequences
// that each name their item runs without savepoints, which cost every write a copy of each page
// it changes; should one of them be refused after it changed rows, the transaction is rolled
// back and the batch runs again with each sequence in a savepoint of its own. The shared
// transaction runs without triggers: the schema's one only sets again what UpdateContent sets
// itself. Writers of this process thus never wait on each other in the engine's busy loop, and
// one commit (one flush) serves every sequence that queued up meanwhile. The answer cache of the
// store, when there is one, hears from each commit which items it changed.
//
// Thread safety: run() may be called from any number of threads at once; it blocks until the
// work has been committed or has failed.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/histogram.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/tuning.h"
#include "db/models.h"
#include "db/sqlite/answer_cache.h"
#include "db/sqlite/dbtx.h"

namespace corvane::db::sqlite {

class Pool;

class WriteQueue {
 public:
  // Runs on the writer thread inside the shared transaction; returns true to keep what it wrote,
  // false to undo it. It must not use the pool itself. Work that names its item may run twice
  // (when another's refusal rolls the first run back): only its last run counts, so it keeps no
  // effect of a run but in what it returns and stores.
  using Work = std::function<bool(DBTX&)>;

  // `pool`, and `answers` when given, must outlive the queue.
  explicit WriteQueue(Pool& pool, AnswerCache* answers = nullptr);
  // Runs what is queued, then stops the writer.
  ~WriteQueue();
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Runs on the writer thread once the commit that kept the work has succeeded, before the
  // callers are woken; never for work that was undone or whose commit failed.
  using AfterCommit = std::function<void()>;

  // Queues `work` and waits for its commit. Success when the work ran and its transaction
  // committed (whether the work kept or undid its changes); otherwise the error that prevented
  // the commit, and nothing of the work is stored. `work` changes no item but `changes` (the
  // store's WriteScope sees to it); the texts it refers to are read before run() returns.
  Status run(Work work, ContentKey changes, AfterCommit afterCommit = {}) CORVANE_EXCLUDES(mu_);
  // The same for work that may change anything: its commit forgets every kept answer.
  Status run(Work work) CORVANE_EXCLUDES(mu_);
  // The same for work that changes only tables that no kept answer holds (the webhooks and their
  // outbox): its commit forgets none. Sound because the kept answers are item and site reads of
  // the content table alone, and the store hands such work a query set of those tables alone.
  Status runUnkept(Work work) CORVANE_EXCLUDES(mu_);

  // Upper bounds of the buckets of the writes one commit took (to kMaxWritesPerCommit), and of
  // the time of a commit in nanoseconds, from its BEGIN IMMEDIATE to its COMMIT's end: 0.5 ms to
  // 2.5 s.
  static constexpr HistogramBounds<9> kWritesPerCommitBounds = {1, 2, 4, 8, 16, 32, 64, 128, 256};
  static constexpr HistogramBounds<12> kCommitTimeBounds = {
      500'000,    1'000'000,   2'500'000,   5'000'000,   10'000'000,    25'000'000,
      50'000'000, 100'000'000, 250'000'000, 500'000'000, 1'000'000'000, 2'500'000'000};
  // What the queue has done, for GET /metrics: the writes waiting for a commit now, and of each
  // commit that succeeded, the writes it took and its time.
  struct Stats {
    std::size_t depth = 0;
    Histogram<kWritesPerCommitBounds.size()>::Totals writesPerCommit;
    Histogram<kCommitTimeBounds.size()>::Totals commitTime;
  };
  Stats stats() const;

 private:
  struct Wakes;
  // What a caller is woken with: the batch's outcome, and its place among the batch's callers.
  struct Woken {
    std::shared_ptr<Wakes> wakes;
    std::size_t place;
  };
  // Owned by the queue, so that fulfilling the promise is its last use of the job: the caller,
  // woken by it, keeps only the future.
  struct Job {
    Work work;
    std::optional<ContentKey> changes;  // none: anything, unless keptNothing
    bool keptNothing = false;           // changes nothing that a kept answer holds
    AfterCommit afterCommit;
    std::promise<Woken> woken;
  };
  // The callers of an ended batch wake one another as a binary tree: the writer wakes the first,
  // and whoever is woken wakes the two after it, so that the writer, which goes on to the next
  // batch, pays for one wake-up instead of one per caller.
  struct Wakes {
    Status committed;
    std::vector<std::promise<Woken>> callers;  // each one fulfilled once, by its parent
  };
  static void wakeFollowers(const Woken& woken);

  Status enqueue(Job job) CORVANE_EXCLUDES(mu_);
  void writerLoop() CORVANE_EXCLUDES(mu_);
  // How a batch ended: the commit's outcome, and how many of its jobs, from the first, it holds
  // (all of them when it failed: each one is told); or, when again is set, that the batch was
  // rolled back and must run with a savepoint for each job.
  struct BatchEnd {
    Status committed;
    std::size_t ran;
    bool again = false;
  };
  // How the work of a job that returns false is taken back: by rolling back to its own savepoint,
  // or, for a batch run without them, by rolling back the whole transaction (needed only when it
  // changed rows).
  enum class Undo { kEachWrite, kWholeBatch };
  // Runs the batch in one transaction, from its first job on until its changes hold
  // tuning::kMaxCommitCacheBytes; the jobs whose work was kept are marked in `kept`.
  BatchEnd commitBatch(std::vector<Job>& batch, std::vector<bool>& kept, Undo undo);

  Pool& pool_;
  AnswerCache* const answers_;
  Mutex mu_;
  CondVar queued_;  // work arrived, or the queue is stopping
  std::deque<Job> queue_ CORVANE_GUARDED_BY(mu_);
  std::atomic<std::size_t> depth_{0};  // queue_.size(), and the batch being committed
  // The writer's own.
  Histogram<kWritesPerCommitBounds.size()> writesPerCommit_;
  Histogram<kCommitTimeBounds.size()> commitTime_;
  bool stopping_ CORVANE_GUARDED_BY(mu_) = false;
  std::thread writer_;  // started last, after every member it uses
};

}  // namespace corvane::db::sqlite

// The SQLite store: everything of one SQLite database in one object. It owns the pool (with its
// commit gate and WAL checkpointer), the query set over it, the answers it keeps of item and site
// reads, and the write queue that group-commits every write; callers see only read() and write().
//
// Reads run on the caller's thread, on a connection of their own. A read that names what it reads
// (a ReadKey) is answered from the kept answers while they still hold. Writes run on the queue's
// writer thread inside a shared transaction, each in a savepoint of its own, on a WriteScope that
// lets them change only the item they name; that rule is what keeps the kept answers of every
// other item valid across the commit. The commit hook runs on the writer thread after each
// commit, before the writers are answered.
//
// Thread safety: read() and write() may be called from any number of threads at once; setCommitHook
// before the first write. close() once, after the last call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "db/basic_store.h"
#include "db/sqlite/answer_cache.h"
#include "db/sqlite/pool.h"
#include "db/sqlite/queries.h"
#include "db/sqlite/token_statements.h"
#include "db/sqlite/transaction.h"
#include "db/sqlite/transfer_statements.h"
#include "db/sqlite/webhook_statements.h"
#include "db/sqlite/write_queue.h"
#include "db/store.h"
#include "db/write_scope.h"

namespace corvane::db::sqlite {

class Store : public BasicStore<Pool, Queries, TokenQueries, WebhookQueries> {
 public:
  using WriteQueries = WriteScope<Queries, WebhookQueries>;
  using TransferQueries = sqlite::TransferQueries;
  using BasicStore::read;

  // Creates what is missing of the schema on the pool's store, then starts keeping answers (when
  // the file's changes can be watched) and the writer. The schema's error on failure, with the
  // pool closed.
  static Result<std::unique_ptr<Store>> open(std::unique_ptr<Pool> pool);

  ~Store() { (void)close(); }

  // Runs what is queued, forgets the kept answers and closes the pool; afterwards every call fails
  // with the closed error. Safe to repeat.
  Status close();

  // The webhook deliveries' reads of the outbox: the pool's, like every read.
  WebhookQueries& deliveryReads() { return webhooks_; }

  // The kept answers; null when the file's changes cannot be watched (in memory, in WAL mode).
  AnswerCache* answers() { return answers_.get(); }
  const AnswerCache* answers() const { return answers_.get(); }

  // For GET /metrics: the write queue's (nothing once closed), and the bytes of the file's WAL
  // (0 while there is none), nullopt outside WAL mode.
  WriteQueue::Stats writeStats() const { return writes_ ? writes_->stats() : WriteQueue::Stats(); }
  std::optional<std::uint64_t> walBytes() const;

  // How many times the file was found changed by another process's commits (AnswerCache's
  // othersCommits()); 0 while the file's changes cannot be watched.
  std::uint64_t othersCommits() { return answers_ ? answers_->othersCommits() : 0; }

  // The answer kept for key while it still holds, else produce(queries()), kept for the reads
  // after it when it succeeds.
  template <class Produce>
  requires KeepableRead<std::invoke_result_t<Produce, Queries&>>
  auto read(const ReadKey& key, Produce&& produce) -> std::invoke_result_t<Produce, Queries&>;

  // Runs work(WriteQueries&) -> bool in the writer's shared transaction, where true keeps what
  // it wrote and false undoes it, and waits for the commit. work may run twice
  // (WriteQueue::Work): only its last run counts. Success when the commit succeeded (or the
  // work undid its own), else the error that prevented it, with nothing of the work stored.
  template <class Work>
  Status write(const WriteIntent& intent, Work&& work);

  // Runs work(TokenQueries&) -> bool as write() does, for a change of the access tokens alone,
  // which no kept answer holds; its commit still forgets every kept answer, as any commit the
  // writer cannot name does (rare: a token's use is recorded at most once a minute).
  template <class Work>
  Status writeTokens(Work&& work) {
    return writeAny<TokenQueries>(std::forward<Work>(work));
  }

  // Runs work(WebhookQueries&) -> bool as write() does, for a change of the webhooks and their
  // outbox alone (corvane-admin's webhook commands, the delivery thread's claims and outcomes).
  // No kept answer holds those tables, so its commit forgets none (WriteQueue::runUnkept).
  template <class Work>
  Status writeWebhooks(Work&& work) {
    if (writes_ == nullptr) return closedError();
    return writes_->runUnkept([&](DBTX& transaction) {
      WebhookQueries queries(transaction);
      return work(queries);
    });
  }

  // Runs work(TransferQueries&) -> bool as writeTokens() does, for an import, which may change
  // any number of items: its commit forgets every kept answer, and no commit hook hears of it.
  // Queued like every write, it waits for no other writer of this process in the engine's busy
  // loop; its BEGIN IMMEDIATE waits for another process's write on the busy timeout.
  template <class Work>
  Status writeTransfer(Work&& work) {
    return writeAny<TransferQueries>(std::forward<Work>(work));
  }

  // fn(TransferQueries&) -> Status in one read transaction (db/sqlite/transaction.h), on a
  // connection of its own.
  template <class Fn>
  Status readSnapshot(Fn&& fn) {
    return db::readSnapshot<ReadTransaction, TransferQueries>(*pool_, std::forward<Fn>(fn));
  }

 private:
  explicit Store(std::unique_ptr<Pool> pool) : BasicStore(std::move(pool)) {}

  static std::string keyOf(const ReadKey& key);

  // work(QuerySet&) -> bool in the writer's shared transaction, for work that may change anything.
  template <class QuerySet, class Work>
  Status writeAny(Work&& work);

  std::unique_ptr<AnswerCache> answers_;
  std::string walFile_;  // empty outside WAL mode
  std::unique_ptr<WriteQueue> writes_;  // null once closed
};

template <class Produce>
requires KeepableRead<std::invoke_result_t<Produce, Queries&>>
auto Store::read(const ReadKey& key, Produce&& produce) -> std::invoke_result_t<Produce, Queries&> {
  if (answers_ == nullptr) return produce(queries_);
  const std::string cacheKey = keyOf(key);
  AnswerCache::Found found = answers_->find(cacheKey);
  if (found.answer) return RenderedBody(std::move(found.answer), found.tag);
  auto produced = produce(queries_);
  if (produced.ok()) answers_->keep(cacheKey, found.ticket, (*produced).share(), (*produced).tag());
  return produced;
}

template <class Work>
Status Store::write(const WriteIntent& intent, Work&& work) {
  if (writes_ == nullptr) return closedError();
  std::optional<Change> change;
  std::optional<Change>* recorded = commitHook_ ? &change : nullptr;
  return writes_->run(
      [&](DBTX& transaction) {
        change.reset();  // of a run that was rolled back
        Queries queries(transaction);
        WebhookQueries outbox(transaction);
        WriteQueries scope(queries, outbox, intent, recorded);
        return work(scope);
      },
      intent.item, recorded == nullptr ? WriteQueue::AfterCommit() : [&] {
        if (change) commitHook_(*change);
      });
}

template <class QuerySet, class Work>
Status Store::writeAny(Work&& work) {
  if (writes_ == nullptr) return closedError();
  return writes_->run([&](DBTX& transaction) {
    QuerySet queries(transaction);
    return work(queries);
  });
}

}  // namespace corvane::db::sqlite

// The PostgreSQL store: everything of one PostgreSQL database in one object, the pool and the
// query set over it; callers see only read() and write(). Other servers may commit to the same
// database unseen, so no answer is kept: every read asks the server.
//
// A write runs on the caller's thread in a transaction of its own (in a fiber of an event loop,
// on one of the loop's connections: db/postgresql/loop_writes.h), on a WriteScope that lets it
// change only the item it names; its read of the row it replaces locks that row, so concurrent
// writers of one item (through any server) take turns. The commit hook hears each change after
// its commit, in the order the commits began (db/commit_order.h), on the thread of its writer or
// of a writer that committed just after it.
//
// Thread safety: read() and write() may be called from any number of threads at once; setCommitHook
// before the first write. close() once, after the last call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "db/basic_store.h"
#include "db/commit_order.h"
#include "db/postgresql/change_notices.h"
#include "db/postgresql/loop_writes.h"
#include "db/postgresql/pool.h"
#include "db/postgresql/queries.h"
#include "db/postgresql/token_statements.h"
#include "db/postgresql/transaction.h"
#include "db/postgresql/transfer_statements.h"
#include "db/postgresql/webhook_statements.h"
#include "db/store.h"
#include "db/write_scope.h"

namespace corvane::db::postgresql {

class Store : public BasicStore<Pool, Queries, TokenQueries, WebhookQueries> {
 public:
  using WriteQueries = WriteScope<Queries, WebhookQueries>;
  using TransferQueries = postgresql::TransferQueries;
  using BasicStore::read;

  // Creates the missing tables and indexes and replaces the function and trigger, as one
  // transaction behind an advisory lock (several servers may start at once). The schema's error on
  // failure, with the pool closed.
  static Result<std::unique_ptr<Store>> open(std::unique_ptr<Pool> pool);

  ~Store() { (void)close(); }

  // Stops hearing the other servers and closes the pools; afterwards every call fails with the
  // closed error. Safe to repeat.
  Status close() {
    listener_.reset();
    (void)pollPool_->close();
    return pool_->close();
  }

  // Announces each write's change to the other servers over the database, as `self` (a notice in
  // the write's transaction: db/postgresql/change_notices.h), and hears theirs: each item named is
  // read and handed to the commit hook as a change (on the listener's thread), a notice of
  // anything calls `reset`, and so does a lost listening connection once it is back. After
  // setCommitHook, before the first write.
  void announceChanges(std::string self, std::function<void()> reset);

  // The webhook deliveries' reads of the outbox, every 250 ms: over a pool of their own (one
  // connection), so that they take none of the pool that the writes and the token registry share.
  WebhookQueries& deliveryReads() { return pollQueries_; }

  // The same as read(produce): nothing is kept.
  template <class Produce>
    requires KeepableRead<std::invoke_result_t<Produce, Queries&>>
  auto read(const ReadKey&, Produce&& produce) {
    return produce(queries_);
  }

  // Runs work(WriteQueries&) -> bool in a transaction of its own, committed when it returns true
  // and rolled back when false. Success when the commit succeeded (or the work undid its own), else
  // the error of the begin or the commit.
  template <class Work>
  Status write(const WriteIntent& intent, Work&& work);

  // Runs work(TokenQueries&) -> bool in a transaction of its own, as write() does, for a change of
  // the access tokens alone.
  template <class Work>
  Status writeTokens(Work&& work) {
    return writeAny<TokenQueries>(std::forward<Work>(work));
  }

  // Runs work(WebhookQueries&) -> bool as writeTokens() does, for a change of the webhooks and
  // their outbox alone.
  template <class Work>
  Status writeWebhooks(Work&& work) {
    return writeAny<WebhookQueries>(std::forward<Work>(work));
  }

  // Runs work(TransferQueries&) -> bool as writeTokens() does, for an import, which may change
  // any number of items; no commit hook hears of it.
  template <class Work>
  Status writeTransfer(Work&& work) {
    return writeAny<TransferQueries>(std::forward<Work>(work));
  }

  // fn(TransferQueries&) -> Status in one read transaction (db/postgresql/transaction.h).
  template <class Fn>
  Status readSnapshot(Fn&& fn) {
    return db::readSnapshot<ReadTransaction, TransferQueries>(*pool_, std::forward<Fn>(fn));
  }

 private:
  explicit Store(std::unique_ptr<Pool> pool)
      : BasicStore(std::move(pool)), pollPool_(pool_->sibling()), pollQueries_(*pollPool_) {}

  // work(QuerySet&) -> bool in a transaction of its own, for work that may change anything.
  template <class QuerySet, class Work>
  Status writeAny(Work&& work);

  // The change a notice names, for the commit hook.
  void heard(const Notice& notice, const std::function<void()>& reset);

  CommitOrder commitOrder_;  // of the changes the commit hook hears
  std::string self_;         // the sender of this server's notices; empty: none is sent
  std::unique_ptr<ChangeListener> listener_;
  std::unique_ptr<Pool> pollPool_;
  WebhookQueries pollQueries_;
};

template <class Work>
Status Store::write(const WriteIntent& intent, Work&& work) {
  Result<LoopWrites::Held> onLoop = LoopWrites::take();  // kept past the transaction's end
  if (!onLoop) return onLoop.error();
  Result<Transaction> transaction =
      *onLoop ? Transaction::beginOn(*pool_, Lease::borrow(onLoop->connection())) : pool_->begin();
  if (!transaction) return transaction.error();
  Queries queries(*transaction);
  WebhookQueries outbox(*transaction);
  std::optional<Change> change;
  WriteQueries scope(queries, outbox, intent, commitHook_ ? &change : nullptr);
  if (!work(scope)) return Status::success();  // rolled back as the transaction ends
  if (!change) return transaction->commit();
  if (!self_.empty()) {
    const std::string notice = noticeText(self_, change->kind, intent.item);
    const Arg args[] = {kChangeChannel, std::string_view(notice)};
    if (Status sent = transaction->ExecDeferred("SELECT pg_notify($1, $2)", args); !sent)
      return sent;
  }
  const std::uint64_t place = commitOrder_.take();
  Status committed = transaction->commit();
  commitOrder_.handIn(place, committed ? std::move(change) : std::nullopt, commitHook_);
  return committed;
}

template <class QuerySet, class Work>
Status Store::writeAny(Work&& work) {
  Result<Transaction> transaction = pool_->begin();
  if (!transaction) return transaction.error();
  QuerySet queries(*transaction);
  if (!work(queries)) return Status::success();  // rolled back as the transaction ends
  return transaction->commit();
}

}  // namespace corvane::db::postgresql

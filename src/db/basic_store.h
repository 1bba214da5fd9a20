// What the two stores share: the pool they own and the query sets over it (content, access
// tokens, webhooks), the reads that nothing keeps, and the hook that hears of their commits. Each store adds
// its own write() and writeTokens() (and SQLite's its kept reads).
//
// Thread safety: read() may be called from any number of threads at once; setCommitHook before
// the first write.
#pragma once

#include <memory>
#include <utility>

#include "db/store.h"

namespace corvane::db {

template <class Pool, class Queries, class TokenQueries, class WebhookQueries>
class BasicStore {
 public:
  BasicStore(const BasicStore&) = delete;
  BasicStore& operator=(const BasicStore&) = delete;

  // The query set over the pool: each statement on a connection of its own, committing by itself.
  Queries& queries() { return queries_; }
  // The access tokens, read over the pool.
  TokenQueries& tokens() { return tokens_; }
  // The webhooks and their outbox, read over the pool.
  WebhookQueries& webhooks() { return webhooks_; }
  Pool& pool() { return *pool_; }

  // produce(queries()), for a read that is never kept.
  template <class Produce>
  auto read(Produce&& produce) {
    return produce(queries_);
  }

  void setCommitHook(CommitHook hook) { commitHook_ = std::move(hook); }

 protected:
  explicit BasicStore(std::unique_ptr<Pool> pool)
      : pool_(std::move(pool)), queries_(*pool_), tokens_(*pool_), webhooks_(*pool_) {}
  ~BasicStore() = default;

  std::unique_ptr<Pool> pool_;
  Queries queries_;
  TokenQueries tokens_;
  WebhookQueries webhooks_;
  CommitHook commitHook_;
};

}  // namespace corvane::db

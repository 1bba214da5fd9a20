#include "db/sqlite/pool.h"

#include <utility>

#include "db/sqlite/errors.h"

namespace corvane::db::sqlite {

Result<std::unique_ptr<Pool>> Pool::open(std::string_view location) {
  Result<OpenSettings> settings = parseLocation(location);
  if (!settings) return settings.error();
  return std::unique_ptr<Pool>(new Pool(std::move(*settings)));
}

Pool::~Pool() { (void)close(); }

Status Pool::ping() {
  Result<Lease> lease = acquire();
  if (!lease) return lease.error();
  return Status::success();
}

Result<Transaction> Pool::begin() {
  Result<Lease> lease = acquire();
  if (!lease) return lease.error();
  if (Status begun = lease->connection().exec("BEGIN IMMEDIATE"); !begun) return begun.error();
  return Transaction(*this, std::move(*lease));
}

Status Pool::close() {
  std::vector<std::unique_ptr<Connection>> closing;  // closed after the lock is released
  MutexLock lock(mu_);
  closed_ = true;
  open_ -= idle_.size();
  closing.swap(idle_);
  changed_.notifyAll();
  return Status::success();
}

bool Pool::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

PoolStats Pool::stats() const {
  MutexLock lock(mu_);
  return PoolStats{open_, idle_.size()};
}

Status Pool::ExecContext(std::string_view query, std::span<const Arg> args) {
  Result<Lease> lease = acquire();
  if (!lease) return lease.error();
  return lease->connection().exec(query, args);
}

Result<Rows> Pool::QueryContext(std::string_view query, std::span<const Arg> args) {
  Result<Lease> lease = acquire();
  if (!lease) return lease.error();
  return Rows::open(std::move(*lease), query, args);
}

bool Pool::mustWait() const { return open_ > 0 && (inMemory_ || !kindKnown_); }

Result<Lease> Pool::acquire() {
  {
    MutexLock lock(mu_);
    for (;;) {
      if (closed_) return closedError();
      if (!idle_.empty()) {
        std::unique_ptr<Connection> conn = std::move(idle_.back());
        idle_.pop_back();
        return Lease(std::move(conn), *this);
      }
      if (!mustWait()) break;
      changed_.wait(mu_);
    }
    ++open_;  // counted before the slow open, so an in-memory store never gets a second one
  }

  Result<std::unique_ptr<Connection>> conn = Connection::open(settings_);
  std::unique_ptr<Connection> closing;  // closed after the lock is released
  MutexLock lock(mu_);
  if (!conn) {
    --open_;
    changed_.notifyAll();
    return conn.error();
  }
  if (!kindKnown_) {
    kindKnown_ = true;
    inMemory_ = (*conn)->inMemory();
    changed_.notifyAll();
  }
  if (closed_) {  // closed while this connection was opening
    --open_;
    closing = std::move(*conn);
    return closedError();
  }
  return Lease(std::move(*conn), *this);
}

void Pool::giveBack(std::unique_ptr<Connection> conn) noexcept {
  // A "BEGIN" sent through ExecContext would otherwise stay open on an idle connection and, once
  // it has written, hold the file's write lock for good.
  if (conn->inTransaction()) (void)conn->exec("ROLLBACK");
  std::unique_ptr<Connection> closing;  // closed after the lock is released
  MutexLock lock(mu_);
  if (closed_ || (!inMemory_ && idle_.size() >= kMaxIdleConnections)) {
    --open_;
    closing = std::move(conn);
    return;
  }
  idle_.push_back(std::move(conn));
  changed_.notifyOne();
}

}  // namespace corvane::db::sqlite

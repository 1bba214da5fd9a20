// The connection pool both backends share: it opens connections with the store's settings as
// they are needed (no limit on their number), lends each caller one connection of its own
// through a lease, and keeps a bounded number of them idle for reuse. A connection is never freed
// while a lease holds it: close() closes the idle ones, and lent ones as they come back.
// A connection that can no longer serve (its server went away) is closed instead of kept; an
// exclusive one (an in-memory SQLite database, which lives only as long as its connection) is
// the pool's only connection, kept while the pool is open, and callers wait for it in turn.
//
// Connection must be a PooledConnection (below).
//
// Thread safety: every member may be called from any thread at any time. Every lease must have
// ended before the pool is destroyed.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/waiting.h"
#include "db/errors.h"
#include "db/lease.h"

namespace corvane::db {

// What a connection must offer the pool: to be opened with the pool's settings, to say whether the
// store lives only on it, whether it can serve another caller (it may read from its socket to
// tell), and to end a transaction that a caller left open.
template <class C, class Settings>
concept PooledConnection = requires(C& connection, const C& constConnection,
                                    const Settings& settings) {
  { C::open(settings) } -> std::same_as<Result<std::unique_ptr<C>>>;
  { constConnection.exclusive() } -> std::same_as<bool>;
  { connection.reusable() } -> std::same_as<bool>;
  requires noexcept(connection.endTransaction());
};

struct PoolStats {
  std::size_t open = 0;     // connections open, lent or idle
  std::size_t idle = 0;     // connections waiting for reuse
  std::size_t waiting = 0;  // callers waiting for a connection to come back
  std::uint64_t failedOpens = 0;  // attempts to open a connection that failed, ever
};

template <class Connection, class Settings>
class ConnectionPool {
  // Checked here rather than as a constraint, so that a lease can name the pool while the
  // connection type is only declared.
  static_assert(PooledConnection<Connection, Settings>);

 public:
  using Lease = BasicLease<Connection, ConnectionPool>;

  // Keeps at most `maxIdle` connections waiting for reuse, and at most `maxOpen` open at once (a
  // caller past them waits for one to come back).
  ConnectionPool(Settings settings, std::size_t maxIdle, std::size_t maxOpen = SIZE_MAX)
      : settings_(std::move(settings)), maxIdle_(maxIdle), maxOpen_(maxOpen) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool() { (void)close(); }

  // An idle connection that can still serve, or a new one; for an exclusive store, the only
  // one once it is free.
  Result<Lease> acquire() CORVANE_EXCLUDES(mu_);

  // Makes sure a connection can be had; the first call opens one (and so creates a SQLite file,
  // or reaches the PostgreSQL server and authenticates).
  Status ping() {
    Result<Lease> lease = acquire();
    if (!lease) return lease.error();
    return Status::success();
  }

  // Closes the idle connections; lent ones are closed as they come back. Afterwards every
  // acquire() fails with closedError(). Safe to repeat.
  Status close() CORVANE_EXCLUDES(mu_);

  // Closes the idle connections and goes on serving with new ones. Once one connection to the
  // store has broken the others are suspect: a server that restarted, or ended its backends, has
  // dropped them too, and the goodbye may not have reached their sockets yet, so that reusable()
  // cannot tell. A caller served again after a break must not meet one of them. An exclusive
  // store's connection is kept while the pool is open: the store would go with it.
  void dropIdle() noexcept CORVANE_EXCLUDES(mu_);

  bool closed() const CORVANE_EXCLUDES(mu_);
  PoolStats stats() const CORVANE_EXCLUDES(mu_);

 protected:
  // The settings every connection is opened with.
  const Settings& settings() const { return settings_; }

 private:
  friend Lease;

  // Takes back a connection whose lease ended: a transaction left open is rolled back, and the
  // connection is kept only when it can serve again and there is room.
  void giveBack(std::unique_ptr<Connection> conn) noexcept CORVANE_EXCLUDES(mu_);
  void forget() noexcept CORVANE_EXCLUDES(mu_);
  // Until the first connection has opened it is not known whether the store is exclusive, so
  // no second one is opened meanwhile.
  bool mustWait() const CORVANE_REQUIRES(mu_) {
    return open_ >= maxOpen_ || (open_ > 0 && (exclusive_ || !kindKnown_));
  }

  const Settings settings_;
  const std::size_t maxIdle_;
  const std::size_t maxOpen_;
  mutable Mutex mu_;
  CondVar changed_;  // a connection came back or was forgotten, the first one opened, or closed
  std::vector<std::unique_ptr<Connection>> idle_ CORVANE_GUARDED_BY(mu_);
  std::size_t open_ CORVANE_GUARDED_BY(mu_) = 0;
  std::size_t waiting_ CORVANE_GUARDED_BY(mu_) = 0;
  std::uint64_t failedOpens_ CORVANE_GUARDED_BY(mu_) = 0;
  bool closed_ CORVANE_GUARDED_BY(mu_) = false;
  bool kindKnown_ CORVANE_GUARDED_BY(mu_) = false;
  bool exclusive_ CORVANE_GUARDED_BY(mu_) = false;
};

template <class Connection, class Settings>
auto ConnectionPool<Connection, Settings>::acquire() -> Result<Lease> {
  while (true) {
    std::unique_ptr<Connection> conn;
    {
      MutexLock lock(mu_);
      if (!closed_ && idle_.empty() && mustWait() && !waiting::allowed()) {
        waiting::giveUp();
        return Error(ErrorKind::kGaveUp, "every connection to the store is in use");
      }
      ++waiting_;
      while (!closed_ && idle_.empty() && mustWait()) changed_.wait(mu_);
      --waiting_;
      if (closed_) return closedError();
      if (idle_.empty()) {
        ++open_;  // counted before the slow open, so an exclusive store never gets a second one
        break;
      }
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    if (conn->reusable()) return Lease(std::move(conn), *this);  // outside the lock: it may read
    conn.reset();
    forget();
  }

  Result<std::unique_ptr<Connection>> conn = Connection::open(settings_);
  std::unique_ptr<Connection> closing;  // closed after the lock is released
  MutexLock lock(mu_);
  if (!conn) {
    --open_;
    ++failedOpens_;
    changed_.notifyAll();
    return conn.error();
  }
  if (!kindKnown_) {
    kindKnown_ = true;
    exclusive_ = (*conn)->exclusive();
    changed_.notifyAll();
  }
  if (closed_) {  // closed while this connection was opening
    --open_;
    closing = std::move(*conn);
    return closedError();
  }
  return Lease(std::move(*conn), *this);
}

template <class Connection, class Settings>
Status ConnectionPool<Connection, Settings>::close() {
  {
    MutexLock lock(mu_);
    closed_ = true;  // from here on, connections that come back are closed
  }
  dropIdle();
  return Status::success();
}

template <class Connection, class Settings>
bool ConnectionPool<Connection, Settings>::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

template <class Connection, class Settings>
PoolStats ConnectionPool<Connection, Settings>::stats() const {
  MutexLock lock(mu_);
  return PoolStats{open_, idle_.size(), waiting_, failedOpens_};
}

template <class Connection, class Settings>
void ConnectionPool<Connection, Settings>::giveBack(std::unique_ptr<Connection> conn) noexcept {
  // A "BEGIN" sent through a plain statement would otherwise stay open on an idle connection
  // and, once it has written, hold the store's write lock for good.
  conn->endTransaction();
  const bool reusable = conn->reusable();
  if (!reusable) dropIdle();
  std::unique_ptr<Connection> closing;  // closed after the lock is released
  MutexLock lock(mu_);
  if (closed_ || !reusable || (!exclusive_ && idle_.size() >= maxIdle_)) {
    --open_;
    closing = std::move(conn);
    changed_.notifyAll();
    return;
  }
  idle_.push_back(std::move(conn));
  changed_.notifyOne();
}

template <class Connection, class Settings>
void ConnectionPool<Connection, Settings>::dropIdle() noexcept {
  std::vector<std::unique_ptr<Connection>> closing;  // closed after the lock is released
  MutexLock lock(mu_);
  if (exclusive_ && !closed_) return;
  open_ -= idle_.size();
  closing.swap(idle_);
  changed_.notifyAll();
}

template <class Connection, class Settings>
void ConnectionPool<Connection, Settings>::forget() noexcept {
  MutexLock lock(mu_);
  --open_;
  changed_.notifyAll();
}

}  // namespace corvane::db

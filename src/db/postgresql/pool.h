// The connection pool of the PostgreSQL backend: it opens connections with the location's settings
// as they are needed (no limit on their number), lends each statement one connection of its own
// (each statement commits by itself) and keeps at most kMaxIdleConnections of them for reuse. A
// connection that broke (the server went away or restarted) is closed instead of kept, and an idle
// one is checked before it is lent again, so the pool serves again as soon as the server does.
//
// Thread safety: every member may be called from any thread at any time. Every lease (that is,
// every Transaction) must have ended before the Pool is destroyed.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "db/postgresql/connection.h"
#include "db/postgresql/dbtx.h"
#include "db/postgresql/lease.h"
#include "db/postgresql/location.h"
#include "db/postgresql/transaction.h"

namespace corvane::db::postgresql {

inline constexpr std::size_t kMaxIdleConnections = 2;

struct PoolStats {
  std::size_t open = 0;  // connections open, lent or idle
  std::size_t idle = 0;  // connections waiting for reuse
};

class Pool final : public DBTX {
 public:
  // Reads location (errors for one that cannot be parsed or used) but connects not yet.
  static Result<std::unique_ptr<Pool>> open(std::string_view location);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() override;  // closes the pool

  // Makes sure a connection can be had; the first call connects (TLS, authentication).
  Status ping();

  // Leases one connection and runs "BEGIN" on it.
  Result<Transaction> begin();

  // Closes the idle connections; lent ones are closed as they come back. Afterwards every
  // operation fails with the closed error. Safe to repeat.
  Status close();

  bool closed() const;
  PoolStats stats() const;

  Status ExecContext(std::string_view query, std::span<const Arg> args) override;
  Result<Rows> QueryContext(std::string_view query, std::span<const Arg> args) override;

 private:
  friend Lease;

  explicit Pool(ConnectSettings settings) : settings_(std::move(settings)) {}

  // An idle connection that is still good, or a new one.
  Result<Lease> acquire() CORVANE_EXCLUDES(mu_);
  // Takes back a connection whose lease ended; keeps it only when it can serve again.
  void giveBack(std::unique_ptr<Connection> conn) noexcept CORVANE_EXCLUDES(mu_);
  // Forgets a connection that is closed (as conn goes) after the lock is released.
  void discard(std::unique_ptr<Connection> conn) noexcept CORVANE_EXCLUDES(mu_);

  const ConnectSettings settings_;
  mutable Mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_ CORVANE_GUARDED_BY(mu_);
  std::size_t open_ CORVANE_GUARDED_BY(mu_) = 0;
  bool closed_ CORVANE_GUARDED_BY(mu_) = false;
};

}  // namespace corvane::db::postgresql

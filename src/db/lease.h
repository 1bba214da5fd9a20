// The right to use one pooled connection until the lease ends. A lease from the pool owns the
// connection and hands it back to the pool (which keeps it for reuse or closes it) when it ends;
// a borrowed lease only points at a connection that another lease keeps (a statement inside a
// transaction). Both backends' pools lend their connections this way.
//
// Thread safety: a lease is used by one thread at a time; ending it is safe on any thread.
#pragma once

#include <memory>
#include <utility>

namespace corvane::db {

// Pool must have `void giveBack(std::unique_ptr<Connection>) noexcept`. The members that need
// Connection and Pool complete are defined in db/lease_impl.h, which each backend instantiates
// once (in its lease.cc), so that users of a lease need neither type complete.
template <class Connection, class Pool>
class BasicLease {
 public:
  BasicLease() = default;  // holds nothing
  // Owns conn until the lease ends, then gives it back to home, which must outlive the lease.
  BasicLease(std::unique_ptr<Connection> conn, Pool& home);
  // Points at conn, which must stay leased by someone else for as long as this lease is used.
  static BasicLease borrow(Connection& conn);

  BasicLease(BasicLease&& other) noexcept;
  BasicLease& operator=(BasicLease&& other) noexcept;
  BasicLease(const BasicLease&) = delete;
  BasicLease& operator=(const BasicLease&) = delete;
  ~BasicLease();

  explicit operator bool() const { return conn_ != nullptr; }
  Connection& connection() const { return *conn_; }

 private:
  void end() noexcept;

  Connection* conn_ = nullptr;
  std::unique_ptr<Connection> owned_;  // set for a lease from the pool
  Pool* home_ = nullptr;
};

}  // namespace corvane::db

// The right to use one connection until the Lease ends. A lease from the pool owns the connection
// and hands it back to the pool when it ends; a borrowed lease (a statement inside a transaction)
// only points at a connection that the transaction's own lease keeps.
//
// Thread safety: a Lease is used by one thread at a time; ending it is safe on any thread.
#pragma once

#include <memory>

namespace corvane::db::sqlite {

class Connection;
class Pool;

class Lease {
 public:
  Lease() = default;  // holds nothing
  // Owns conn until the lease ends, then gives it back to home, which must outlive the lease.
  Lease(std::unique_ptr<Connection> conn, Pool& home);
  // Points at conn, which must stay leased by someone else for as long as this lease is used.
  static Lease borrow(Connection& conn);

  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  explicit operator bool() const { return conn_ != nullptr; }
  Connection& connection() const { return *conn_; }

 private:
  void end() noexcept;

  Connection* conn_ = nullptr;
  std::unique_ptr<Connection> owned_;  // set for a lease from the pool
  Pool* home_ = nullptr;
};

}  // namespace corvane::db::sqlite

// The right to use one connection of the pool until the Lease ends; the connection then goes back
// to the pool, which keeps it for reuse or closes it.
//
// Thread safety: a Lease is used by one thread at a time; ending it is safe on any thread.
#pragma once

#include <memory>

namespace corvane::db::postgresql {

class Connection;
class Pool;

class Lease {
 public:
  Lease() = default;  // holds nothing
  // Owns conn until the lease ends, then gives it back to home, which must outlive the lease.
  Lease(std::unique_ptr<Connection> conn, Pool& home);

  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  explicit operator bool() const { return conn_ != nullptr; }
  Connection& connection() const { return *conn_; }

 private:
  void end() noexcept;

  std::unique_ptr<Connection> conn_;
  Pool* home_ = nullptr;
};

}  // namespace corvane::db::postgresql

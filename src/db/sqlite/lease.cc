#include "db/sqlite/lease.h"

#include <utility>

#include "db/sqlite/connection.h"
#include "db/sqlite/pool.h"

namespace corvane::db::sqlite {

Lease::Lease(std::unique_ptr<Connection> conn, Pool& home)
    : conn_(conn.get()), owned_(std::move(conn)), home_(&home) {}

Lease Lease::borrow(Connection& conn) {
  Lease lease;
  lease.conn_ = &conn;
  return lease;
}

Lease::Lease(Lease&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      owned_(std::move(other.owned_)),
      home_(std::exchange(other.home_, nullptr)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    end();
    conn_ = std::exchange(other.conn_, nullptr);
    owned_ = std::move(other.owned_);
    home_ = std::exchange(other.home_, nullptr);
  }
  return *this;
}

Lease::~Lease() { end(); }

void Lease::end() noexcept {
  if (owned_) home_->giveBack(std::move(owned_));
  conn_ = nullptr;
  home_ = nullptr;
}

}  // namespace corvane::db::sqlite

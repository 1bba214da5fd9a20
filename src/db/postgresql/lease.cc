#include "db/postgresql/lease.h"

#include <utility>

#include "db/postgresql/connection.h"
#include "db/postgresql/pool.h"

namespace corvane::db::postgresql {

Lease::Lease(std::unique_ptr<Connection> conn, Pool& home) : conn_(std::move(conn)), home_(&home) {}

Lease::Lease(Lease&& other) noexcept
    : conn_(std::move(other.conn_)), home_(std::exchange(other.home_, nullptr)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    end();
    conn_ = std::move(other.conn_);
    home_ = std::exchange(other.home_, nullptr);
  }
  return *this;
}

Lease::~Lease() { end(); }

void Lease::end() noexcept {
  if (conn_) home_->giveBack(std::move(conn_));
  home_ = nullptr;
}

}  // namespace corvane::db::postgresql

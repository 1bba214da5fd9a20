// The members of db::BasicLease that need the connection and pool types complete; included only
// by each backend's lease.cc, which instantiates the lease once.
#pragma once

#include <utility>

#include "db/lease.h"

namespace corvane::db {

template <class Connection, class Pool>
BasicLease<Connection, Pool>::BasicLease(std::unique_ptr<Connection> conn, Pool& home)
    : conn_(conn.get()), owned_(std::move(conn)), home_(&home) {}

// Leaves owned_ and home_ empty, so ending a borrowed lease gives nothing back.
template <class Connection, class Pool>
BasicLease<Connection, Pool> BasicLease<Connection, Pool>::borrow(Connection& conn) {
  BasicLease lease;
  lease.conn_ = &conn;
  return lease;
}

// A moved raw pointer would keep its value, so conn_ and home_ are exchanged for null; otherwise
// the emptied lease would still test true.
template <class Connection, class Pool>
BasicLease<Connection, Pool>::BasicLease(BasicLease&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      owned_(std::move(other.owned_)),
      home_(std::exchange(other.home_, nullptr)) {}

template <class Connection, class Pool>
BasicLease<Connection, Pool>& BasicLease<Connection, Pool>::operator=(BasicLease&& other) noexcept {
  if (this != &other) {
    // The connection held until now goes back to its own pool before home_ is overwritten.
    end();
    conn_ = std::exchange(other.conn_, nullptr);
    owned_ = std::move(other.owned_);
    home_ = std::exchange(other.home_, nullptr);
  }
  return *this;
}

template <class Connection, class Pool>
BasicLease<Connection, Pool>::~BasicLease() {
  end();
}

template <class Connection, class Pool>
void BasicLease<Connection, Pool>::end() noexcept {
  // home_ is used only while a connection is owned; a second call finds owned_ empty and does
  // nothing.
  if (owned_) home_->giveBack(std::move(owned_));
  conn_ = nullptr;
  home_ = nullptr;
}

}  // namespace corvane::db

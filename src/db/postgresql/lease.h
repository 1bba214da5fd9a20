// The lease of a connection of this backend's pool (see db/lease.h).
#pragma once

#include "db/lease.h"

namespace corvane::db {
template <class Connection, class Settings>
class ConnectionPool;
}  // namespace corvane::db

namespace corvane::db::postgresql {

class Connection;
struct ConnectSettings;
using Lease = db::BasicLease<Connection, db::ConnectionPool<Connection, ConnectSettings>>;

}  // namespace corvane::db::postgresql

// Instantiated once, in lease.cc.
extern template class corvane::db::BasicLease<
    corvane::db::postgresql::Connection,
    corvane::db::ConnectionPool<corvane::db::postgresql::Connection, corvane::db::postgresql::ConnectSettings>>;

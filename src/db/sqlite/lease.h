// The lease of a connection of this backend's pool (see db/lease.h).
#pragma once

#include "db/lease.h"

namespace corvane::db {
template <class Connection, class Settings>
class ConnectionPool;
}  // namespace corvane::db

namespace corvane::db::sqlite {

class Connection;
struct OpenSettings;
using Lease = db::BasicLease<Connection, db::ConnectionPool<Connection, OpenSettings>>;

}  // namespace corvane::db::sqlite

// Instantiated once, in lease.cc.
extern template class corvane::db::BasicLease<
    corvane::db::sqlite::Connection,
    corvane::db::ConnectionPool<corvane::db::sqlite::Connection, corvane::db::sqlite::OpenSettings>>;

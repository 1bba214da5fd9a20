// The lease of a connection of this backend's pool (see db/lease.h).
#pragma once

#include "db/lease.h"

namespace corvane::db::sqlite {

class Connection;
class Pool;
using Lease = db::BasicLease<Connection, Pool>;

}  // namespace corvane::db::sqlite

// Instantiated once, in lease.cc.
extern template class corvane::db::BasicLease<corvane::db::sqlite::Connection,
                                              corvane::db::sqlite::Pool>;

/*
 * Supplies, by explicit instantiation, the lease code that users of the header's extern
 * declaration link against.
 */
#include "db/postgresql/lease.h"

#include "db/lease_impl.h"
#include "db/postgresql/connection.h"
#include "db/connection_pool.h"

template class corvane::db::BasicLease<
    corvane::db::postgresql::Connection,
    corvane::db::ConnectionPool<corvane::db::postgresql::Connection, corvane::db::postgresql::ConnectSettings>>;

/*
 * Compiles the one instantiation of the SQLite lease template that lease.h declares extern for its
 * includers.
 */
#include "db/sqlite/lease.h"

#include "db/lease_impl.h"
#include "db/sqlite/connection.h"
#include "db/connection_pool.h"

template class corvane::db::BasicLease<
    corvane::db::sqlite::Connection,
    corvane::db::ConnectionPool<corvane::db::sqlite::Connection, corvane::db::sqlite::OpenSettings>>;

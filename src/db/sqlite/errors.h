// The engine's errors of the SQLite access layer, turned into values with the engine's message
// unchanged.
//
// Thread safety: engineError reads the connection's last error, so call it on the thread that made
// the failing call, before the connection is used again.
#pragma once

#include <sqlite3.h>

#include "base/result.h"
#include "db/errors.h"

namespace corvane::db::sqlite {

// The last error of db (which may be null after a failed allocation): the engine's message, and for
// failures to open and input/output failures the operating system's error text after ": ".
Error engineError(sqlite3* db);

}  // namespace corvane::db::sqlite

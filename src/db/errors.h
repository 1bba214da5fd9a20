// The two distinguished errors of the storage layer, the same for both backends; callers
// recognise them by kind, never by text.
//
// Thread safety: pure functions.
#pragma once

#include "base/result.h"

namespace corvane::db {

// A single-row statement yielded no row: "sql: no rows in result set", ErrorKind::kNoRows.
Error noRowsError();

// The store was closed before the call: "sql: database is closed", ErrorKind::kClosed.
Error closedError();

}  // namespace corvane::db

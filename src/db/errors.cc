/*
 * Builds the storage layer's two distinguished errors from fixed kinds and texts.
 */
#include "db/errors.h"

namespace corvane::db {

Error noRowsError() { return Error(ErrorKind::kNoRows, "sql: no rows in result set"); }

Error closedError() { return Error(ErrorKind::kClosed, "sql: database is closed"); }

}  // namespace corvane::db

#include "db/sqlite/errors.h"

#include <cstring>
#include <string>

namespace corvane::db::sqlite {

Error engineError(sqlite3* db) {
  std::string message = sqlite3_errmsg(db);
  const int primary = sqlite3_extended_errcode(db) & 0xff;
  const int systemErrno = sqlite3_system_errno(db);
  if ((primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) && systemErrno != 0) {
    char buffer[256];
    // glibc's GNU strerror_r: thread-safe, and returns the text (possibly not in buffer).
    message.append(": ").append(strerror_r(systemErrno, buffer, sizeof buffer));
  }
  return Error(std::move(message));
}

}  // namespace corvane::db::sqlite

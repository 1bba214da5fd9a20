// The errors of the PostgreSQL access layer: the server's errors (its primary message behind a
// short fixed prefix that marks this client) and libpq's own texts for failures to connect or to
// reach the server.
//
// Thread safety: statementError reads the connection's last error, so call it on the thread that
// made the failing call, before the connection is used again.
#pragma once

#include <libpq-fe.h>

#include <string_view>

#include "base/result.h"
#include "db/errors.h"

namespace corvane::db::postgresql {

// Marks an error that the server reported.
inline constexpr std::string_view kServerErrorPrefix = "pq: ";

// The failure of a statement: the server's primary message behind kServerErrorPrefix, or, when the
// server sent none (result is null, or libpq made it up because the connection broke), conn's error
// text as clientError gives it.
Error statementError(const PGresult* result, const PGconn* conn);

// libpq's text on one line: its line breaks (and the indentation after them) become single blanks
// and the trailing line break goes, so a log line that carries it stays one line.
Error clientError(std::string_view text);

}  // namespace corvane::db::postgresql

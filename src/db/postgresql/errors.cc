/*
 * Builds errors from the server's primary message when the result carries one, and otherwise from
 * the connection's error text, which clientError flattens to one line.
 */
#include "db/postgresql/errors.h"

#include <string>

namespace corvane::db::postgresql {

Error statementError(const PGresult* result, const PGconn* conn) {
  const char* primary =
      result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary != nullptr) return Error(std::string(kServerErrorPrefix) + primary);
  return clientError(PQerrorMessage(conn));
}

Error clientError(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  bool atBreak = false;
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      atBreak = true;
    } else if (atBreak && (c == '\t' || c == ' ')) {
      continue;
    } else {
      // A break turns into a blank only once more text follows it: "a\n\tb\n" gives "a b", with
      // nothing added for the last newline.
      if (atBreak && !line.empty()) line.push_back(' ');
      atBreak = false;
      line.push_back(c);
    }
  }
  if (line.empty()) line = "unknown PostgreSQL client error";
  return Error(std::move(line));
}

}  // namespace corvane::db::postgresql

/*
 * Runs SQL on a database file through a connection of its own. The constructor opens it, and exec
 * and rows check the handle first, so after a failed open exec answers "not open" and rows gives
 * nothing.
 */
#include "fault/store_file.h"

namespace corvane::testing {

StoreFile::StoreFile(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // Owned before the result is looked at: SQLite can hand out a handle even when the open fails,
  // and that one must be closed too.
  db_.reset(raw);
  if (rc != SQLITE_OK) {
    db_.reset();
    return;
  }
  sqlite3_busy_timeout(raw, 5000);  // a write of the server in progress is waited for, not failed
}

std::string StoreFile::exec(const std::string& sql) {
  if (!db_) return "not open";
  char* message = nullptr;
  if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return "";
  std::string text = message != nullptr ? message : "failed";
  sqlite3_free(message);
  return text;
}

std::vector<std::string> StoreFile::rows(const std::string& sql) {
  std::vector<std::string> out;
  if (!db_) return out;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return out;
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, &sqlite3_finalize);
  while (sqlite3_step(raw) == SQLITE_ROW) {
    std::string row;
    for (int column = 0; column < sqlite3_column_count(raw); ++column) {
      if (column > 0) row.push_back('|');
      // Asked for before the byte count, which then measures the text form. A NULL column leaves
      // its place empty: 1, NULL, 2 gives "1||2".
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, column));
      if (text != nullptr)
        row.append(text, static_cast<std::size_t>(sqlite3_column_bytes(raw, column)));
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace corvane::testing

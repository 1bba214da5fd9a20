/*
 * Takes one prepared SQLite statement through its cycle: bind() checks the argument count and
 * hands the values to the engine, step() advances to a row or to the end, the header's scan()
 * reads that row through checkColumnCount() and the read() overloads, and reset() readies the
 * handle for another round. The object owns its handle, so a move passes it on and leaves null
 * behind. Engine failures are returned as the connection's error, while mismatched counts and
 * unusable column values get messages built here.
 */
#include "db/sqlite/statement.h"

#include <charconv>
#include <utility>

#include "db/sqlite/errors.h"

namespace corvane::db::sqlite {

Statement::Statement(sqlite3_stmt* handle, std::string text) : handle_(handle), text_(std::move(text)) {}

// A moved-from statement holds null here, which sqlite3_finalize() accepts as a no-op.
Statement::~Statement() { sqlite3_finalize(handle_); }

Statement::Statement(Statement&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), text_(std::move(other.text_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The handle held so far would leak if it were overwritten first; the self-assignment check
    // keeps this from finalizing the very handle about to be kept.
    sqlite3_finalize(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    text_ = std::move(other.text_);
  }
  return *this;
}

Status Statement::bind(std::span<const Arg> args) {
  const int wanted = sqlite3_bind_parameter_count(handle_);
  if (static_cast<std::size_t>(wanted) != args.size()) {
    return Error("statement expects " + std::to_string(wanted) + " arguments, got " +
                 std::to_string(args.size()));
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    // SQLite numbers parameters from 1, so args[0] goes to ?1.
    const int index = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    if (const auto* number = std::get_if<std::int64_t>(&args[i])) {
      rc = sqlite3_bind_int64(handle_, index, *number);
    } else {
      const std::string_view text = std::get<std::string_view>(args[i]);
      // A null pointer would bind SQL NULL; an empty text must stay an empty text.
      rc = sqlite3_bind_text64(handle_, index, text.data() != nullptr ? text.data() : "", text.size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return engineError(sqlite3_db_handle(handle_));
  }
  return Status::success();
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(handle_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return engineError(sqlite3_db_handle(handle_));
}

void Statement::reset() {
  // The error reset would repeat is the last step's, which step() has already reported.
  sqlite3_reset(handle_);
  // sqlite3_reset() keeps the bound values, so they are cleared separately; otherwise the next run
  // could start with the last one's arguments.
  sqlite3_clear_bindings(handle_);
}

// The column as a value, asked its type and contents without a lookup of the column each time.
Status Statement::read(int column, std::int64_t& out) const {
  sqlite3_value* value = sqlite3_column_value(handle_, column);
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      out = sqlite3_value_int64(value);
      return Status::success();
    case SQLITE_TEXT: {
      // A column without integer affinity may hold an integer as text.
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
      const char* end = text + sqlite3_value_bytes(value);
      // Only text that is an integer to its last byte passes: "42" gives 42, while "42x" stops at
      // the x and is refused, as are empty text and a number beyond 64 bits. For "42x" out has
      // already become 42, so out means nothing after an error.
      const auto [stop, ec] = std::from_chars(text, end, out);
      if (ec == std::errc() && stop == end) return Status::success();
      return columnError(column, "holds text that is not an integer");
    }
    case SQLITE_NULL:
      return columnError(column, "is NULL, not an integer");
    // Reals and blobs end here; a real is refused even when its value is whole, such as 3.0.
    default:
      return columnError(column, "holds no integer");
  }
}

Status Statement::read(int column, std::string& out) const {
  sqlite3_value* value = sqlite3_column_value(handle_, column);
  if (sqlite3_value_type(value) == SQLITE_NULL) return columnError(column, "is NULL, not text");
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  if (text == nullptr) return engineError(sqlite3_db_handle(handle_));  // out of memory converting
  // The length is asked for after sqlite3_value_text(), since that call may convert the value and
  // so change its byte count. Assigning by length keeps any zero byte inside the text.
  out.assign(text, static_cast<std::size_t>(sqlite3_value_bytes(value)));
  return Status::success();
}

Status Statement::checkColumnCount(std::size_t wanted) const {
  const int count = sqlite3_column_count(handle_);
  if (static_cast<std::size_t>(count) == wanted) return Status::success();
  return Error("statement yields " + std::to_string(count) + " columns, but " + std::to_string(wanted) +
               " are read");
}

Error Statement::columnError(int column, std::string_view problem) const {
  return Error("column " + std::to_string(column) + " (" + sqlite3_column_name(handle_, column) + ") " +
               std::string(problem));
}

}  // namespace corvane::db::sqlite

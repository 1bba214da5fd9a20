/*
 * Runs statements on a connection and turns the text values of their results into typed columns.
 * queryOn hands the whole result to a Rows, whose cursor starts before the first row, so next()
 * must return true before a scan. A scan passes checkRow first, then one read() per column, each
 * taking its value through text(), which rejects NULL.
 */
#include "db/postgresql/dbtx.h"

#include <charconv>

namespace corvane::db::postgresql {
namespace {

template <class Integer>
bool parseInteger(std::string_view text, Integer& out) {
  // The whole text must be the number: for "12x" parsing stops at the x and the result is false,
  // though out already holds 12. A value out of range fails through ec.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Status execOn(Connection& conn, std::string_view query, std::span<const Arg> args) {
  Result<ResultHandle> result = conn.exec(query, args);
  if (!result) return result.error();
  return Status::success();
}

Result<Rows> queryOn(Connection& conn, std::string_view query, std::span<const Arg> args) {
  Result<ResultHandle> result = conn.exec(query, args);
  if (!result) return result.error();
  return Rows(std::move(*result));
}

Result<bool> Rows::next() {
  if (!result_) return false;
  // With two rows, row_ goes from -1 to 0 and 1; the third call reaches 2 and frees the result, so
  // later calls end at the null check.
  if (++row_ < PQntuples(result_.get())) return true;
  close();
  return false;
}

// Must pass before any read(), since those use result_ and row_ unchecked.
Status Rows::checkRow(std::size_t columns) const {
  if (!result_) return Error("row set is closed");
  if (row_ < 0) return Error("no row to scan: next() was not called");
  const int count = PQnfields(result_.get());
  if (static_cast<std::size_t>(count) == columns) return Status::success();
  return Error("statement yields " + std::to_string(count) + " columns, but " +
               std::to_string(columns) + " are read");
}

Result<std::string_view> Rows::text(int column) const {
  if (PQgetisnull(result_.get(), row_, column) != 0) return columnError(column, "is NULL");
  // The view points into the result's own memory, so it must not outlive result_.
  return std::string_view(PQgetvalue(result_.get(), row_, column),
                          static_cast<std::size_t>(PQgetlength(result_.get(), row_, column)));
}

Status Rows::read(int column, std::int32_t& out) const {
  Result<std::string_view> value = text(column);
  if (!value) return value.error();
  if (!parseInteger(*value, out)) return columnError(column, "holds no 32-bit integer");
  return Status::success();
}

Status Rows::read(int column, std::int64_t& out) const {
  Result<std::string_view> value = text(column);
  if (!value) return value.error();
  if (!parseInteger(*value, out)) return columnError(column, "holds no 64-bit integer");
  return Status::success();
}

Status Rows::read(int column, std::string& out) const {
  Result<std::string_view> value = text(column);
  if (!value) return value.error();
  out.assign(*value);
  return Status::success();
}

Error Rows::columnError(int column, std::string_view problem) const {
  return Error("column " + std::to_string(column) + " (" + PQfname(result_.get(), column) + ") " +
               std::string(problem));
}

}  // namespace corvane::db::postgresql

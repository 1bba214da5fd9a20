// The handle a query set runs on (DBTX), which both the Pool and a Transaction implement, and the
// two shapes of result it gives: a row set (Rows) and a single-row result (Row).
//
// A statement's rows arrive whole, so a row set holds no connection: the connection goes back to
// its holder as soon as the statement has run. There is no request context argument: no caller
// sets a deadline or cancels, so every statement runs to its end.
//
// Thread safety: a Rows or Row is used by one thread. Whether a DBTX may be shared is up to the
// implementation (the Pool may, a Transaction may not).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/handle.h"
#include "db/postgresql/connection.h"
#include "db/postgresql/errors.h"

namespace corvane::db::postgresql {

// The rows of one statement, read in order with next() and scan().
class Rows {
 public:
  explicit Rows(ResultHandle result) : result_(std::move(result)) {}

  // Advances to the next row: true when one is ready to scan, false after the last one.
  Result<bool> next();

  // Reads the current row's columns, in order, into out; the number of columns must match.
  template <class... T>
  Status scan(T&... out) const {
    if (Status ready = checkRow(sizeof...(T)); !ready) return ready;
    int column = 0;
    Status status = Status::success();
    ((status = read(column++, out), status.ok()) && ...);
    return status;
  }

  // Frees the rows; safe to repeat.
  void close() { result_.reset(); }

 private:
  Status checkRow(std::size_t columns) const;
  Status read(int column, std::int32_t& out) const;
  Status read(int column, std::int64_t& out) const;
  Status read(int column, std::string& out) const;
  // The column's text; an error when it is NULL.
  Result<std::string_view> text(int column) const;
  Error columnError(int column, std::string_view problem) const;

  ResultHandle result_;
  int row_ = -1;
};

using Row = db::BasicRow<Rows>;
using DBTX = db::BasicDBTX<Rows, Arg>;

// Runs query with args on conn: the shared step of the DBTX implementations.
Status execOn(Connection& conn, std::string_view query, std::span<const Arg> args);
Result<Rows> queryOn(Connection& conn, std::string_view query, std::span<const Arg> args);

}  // namespace corvane::db::postgresql

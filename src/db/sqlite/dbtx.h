// The handle a query set runs on (DBTX), which both the Pool and a Transaction implement, and the
// two shapes of result it gives: a row set (Rows) and a single-row result (Row).
//
// There is no request context argument: no caller sets a deadline or cancels, so every statement
// runs to its end.
//
// Thread safety: a Rows or Row is used by one thread. Whether a DBTX may be shared is up to the
// implementation (the Pool may, a Transaction may not).
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "db/sqlite/errors.h"
#include "db/sqlite/lease.h"
#include "db/sqlite/statement.h"

namespace corvane::db::sqlite {

// The rows of one running statement. It holds its connection's lease until it is closed: by
// close(), by next() reaching the end or failing, or by its destruction, whichever comes first.
// A row set from a transaction must be closed before the transaction ends.
class Rows {
 public:
  // Prepares text on the lease's connection and binds args; the statement runs on next().
  static Result<Rows> open(Lease lease, std::string_view text, std::span<const Arg> args);

  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&&) = delete;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows() { close(); }

  // Advances to the next row: true when one is ready to scan, false after the last one. At the end
  // and on an error the row set closes itself.
  Result<bool> next();

  // Reads the current row's columns, in order, into out.
  template <class... T>
  Status scan(T&... out) const {
    if (!statement_) return Error("row set is closed");
    return statement_->scan(out...);
  }

  // Gives the statement back to its connection and ends the lease; safe to repeat.
  void close();

 private:
  Rows(Lease lease, Statement statement) : lease_(std::move(lease)), statement_(std::move(statement)) {}

  Lease lease_;
  std::optional<Statement> statement_;  // empty once closed
};

// The result of a statement expected to yield one row; a failure of the statement shows when the
// row is scanned.
class Row {
 public:
  explicit Row(Result<Rows> rows) : rows_(std::move(rows)) {}

  // Reads the first row into out, then runs the statement to its end; the no-rows error when
  // there is none. Running to the end matters for INSERT or UPDATE ... RETURNING: outside a
  // transaction their commit happens there, and a failed commit must not pass for success.
  template <class... T>
  Status scan(T&... out) {
    if (!rows_) return rows_.error();
    Result<bool> found = rows_->next();
    if (!found) return found.error();
    if (!*found) return noRowsError();
    if (Status status = rows_->scan(out...); !status) {
      rows_->close();
      return status;
    }
    for (;;) {
      Result<bool> more = rows_->next();
      if (!more) return more.error();
      if (!*more) return Status::success();
    }
  }

 private:
  Result<Rows> rows_;
};

class DBTX {
 public:
  virtual ~DBTX() = default;

  // Runs query with args to its end and reports only its error.
  virtual Status ExecContext(std::string_view query, std::span<const Arg> args) = 0;

  // Starts query with args and returns its rows, to be read with next() and scan().
  virtual Result<Rows> QueryContext(std::string_view query, std::span<const Arg> args) = 0;

  // Starts query with args for a single row; its failure is reported by Row::scan.
  Row QueryRowContext(std::string_view query, std::span<const Arg> args) {
    return Row(QueryContext(query, args));
  }

 protected:
  DBTX() = default;
  DBTX(const DBTX&) = default;
  DBTX& operator=(const DBTX&) = default;
};

}  // namespace corvane::db::sqlite

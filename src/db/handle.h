// The handle a query set runs on (DBTX), which a backend's pool and its transactions implement,
// and the single-row result it gives, shared by both backends; each backend supplies its row set
// (Rows: next(), scan(), close()) and its statement argument type (Arg).
//
// Thread safety: a Row is used by one thread. Whether a DBTX may be shared is up to the
// implementation (a pool may, a transaction may not).
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "db/errors.h"

namespace corvane::db {

// The result of a statement expected to yield one row; a failure of the statement shows when the
// row is scanned.
template <class Rows>
class BasicRow {
 public:
  explicit BasicRow(Result<Rows> rows) : rows_(std::move(rows)) {}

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
    while (true) {
      Result<bool> more = rows_->next();
      if (!more) return more.error();
      if (!*more) return Status::success();
    }
  }

 private:
  Result<Rows> rows_;
};

template <class Rows, class Arg>
class BasicDBTX {
 public:
  virtual ~BasicDBTX() = default;

  // Runs query with args to its end and reports only its error.
  virtual Status ExecContext(std::string_view query, std::span<const Arg> args) = 0;

  // Runs query with args as ExecContext does, for a statement of a transaction whose outcome
  // nothing in it waits on: its failure may instead be reported by the transaction's next
  // statement or by its commit, which then fail, so that the transaction keeps none of it. A
  // backend with round trips sends it with the next statement.
  virtual Status ExecDeferred(std::string_view query, std::span<const Arg> args) {
    return ExecContext(query, args);
  }

  // Runs query with args and returns its rows, to be read with next() and scan().
  virtual Result<Rows> QueryContext(std::string_view query, std::span<const Arg> args) = 0;

  // Runs query with args for a single row; its failure is reported by BasicRow::scan.
  BasicRow<Rows> QueryRowContext(std::string_view query, std::span<const Arg> args) {
    return BasicRow<Rows>(QueryContext(query, args));
  }

 protected:
  BasicDBTX() = default;
  BasicDBTX(const BasicDBTX&) = default;
  BasicDBTX& operator=(const BasicDBTX&) = default;
};

}  // namespace corvane::db

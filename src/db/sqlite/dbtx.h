// The SQLite row set (Rows), and the handle and single-row result over it (DBTX and Row, see
// db/handle.h), which both the Pool and a Transaction implement.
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
#include "db/handle.h"
#include "db/sqlite/commit_gate.h"
#include "db/sqlite/errors.h"
#include "db/sqlite/lease.h"
#include "db/sqlite/statement.h"

namespace corvane::db::sqlite {

// The rows of one running statement. It holds its connection's lease until it is closed: by
// close(), by next() reaching the end or failing, or by its destruction, whichever comes first.
// A row set from a transaction must be closed before the transaction ends.
class Rows {
 public:
  // Prepares text on the lease's connection and binds args; the statement runs on next(). With a
  // gate (a statement outside a transaction), a statement that only reads holds it for reading
  // until the row set closes, when the connection's reads meet commits.
  static Result<Rows> open(Lease lease, std::string_view text, std::span<const Arg> args,
                           CommitGate* gate = nullptr);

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
  Rows(Lease lease, Statement statement, CommitGate::Hold gateHold)
      : lease_(std::move(lease)), statement_(std::move(statement)), gateHold_(std::move(gateHold)) {}

  Lease lease_;
  std::optional<Statement> statement_;  // empty once closed
  CommitGate::Hold gateHold_;
};

using Row = db::BasicRow<Rows>;
using DBTX = db::BasicDBTX<Rows, Arg>;

}  // namespace corvane::db::sqlite

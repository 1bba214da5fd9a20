/*
 * Runs one statement as a row set that carries what it borrows: the lease, the statement and,
 * where reads meet commits, a hold on the gate. open() gathers them, next() steps, and close()
 * gives them back.
 */
#include "db/sqlite/dbtx.h"

#include <optional>
#include <utility>

#include "base/waiting.h"
#include "db/sqlite/connection.h"

namespace corvane::db::sqlite {

Result<Rows> Rows::open(Lease lease, std::string_view text, std::span<const Arg> args, CommitGate* gate) {
  Result<Statement> statement = lease.connection().prepare(text);
  if (!statement) return statement.error();
  if (Status bound = statement->bind(args); !bound) {
    lease.connection().recycle(std::move(*statement));
    return bound.error();
  }
  CommitGate::Hold gateHold;
  if (gate != nullptr && lease.connection().readersMeetCommits() &&
      sqlite3_stmt_readonly(statement->handle())) {
    if (waiting::allowed()) {
      gateHold = gate->enterToRead();
    } else if (std::optional<CommitGate::Hold> entered = gate->tryEnterToRead()) {
      gateHold = std::move(*entered);
    } else {
      lease.connection().recycle(std::move(*statement));
      waiting::giveUp();
      return Error(ErrorKind::kGaveUp, "a commit holds the store");
    }
  }
  return Rows(std::move(lease), std::move(*statement), std::move(gateHold));
}

Rows::Rows(Rows&& other) noexcept
    : lease_(std::move(other.lease_)),
      statement_(std::exchange(other.statement_, std::nullopt)),
      gateHold_(std::move(other.gateHold_)) {}

Result<bool> Rows::next() {
  if (!statement_) return false;
  Result<bool> row = statement_->step();
  if (!row || !*row) close();
  return row;
}

void Rows::close() {
  if (!statement_) return;
  lease_.connection().recycle(std::move(*statement_));  // the reset ends the engine's read lock
  statement_.reset();
  // Ended after the reset, or a commit let in here could still meet this read's lock on the file.
  // The lease goes last because recycling needs its connection.
  gateHold_.end();
  lease_ = Lease();
}

}  // namespace corvane::db::sqlite

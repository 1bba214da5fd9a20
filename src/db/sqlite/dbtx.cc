#include "db/sqlite/dbtx.h"

#include <utility>

#include "db/sqlite/connection.h"

namespace corvane::db::sqlite {

Result<Rows> Rows::open(Lease lease, std::string_view text, std::span<const Arg> args) {
  Result<Statement> statement = lease.connection().prepare(text);
  if (!statement) return statement.error();
  if (Status bound = statement->bind(args); !bound) {
    lease.connection().recycle(std::move(*statement));
    return bound.error();
  }
  return Rows(std::move(lease), std::move(*statement));
}

Rows::Rows(Rows&& other) noexcept
    : lease_(std::move(other.lease_)), statement_(std::exchange(other.statement_, std::nullopt)) {}

Result<bool> Rows::next() {
  if (!statement_) return false;
  Result<bool> row = statement_->step();
  if (!row || !*row) close();
  return row;
}

void Rows::close() {
  if (!statement_) return;
  lease_.connection().recycle(std::move(*statement_));
  statement_.reset();
  lease_ = Lease();
}

}  // namespace corvane::db::sqlite

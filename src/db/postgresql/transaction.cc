/*
 * Supplies the PostgreSQL steps that db::BasicTransaction calls and instantiates that template for
 * the write and the read transaction. Each step passes its statement on to the connection, and
 * only the commit looks into the server's answer.
 */
#include "db/postgresql/transaction.h"

#include <cstring>
#include <utility>

#include "db/postgresql/pool.h"
#include "db/transaction_impl.h"

namespace corvane::db::postgresql {

// BEGIN goes with the transaction's first statement, in its round trip.
Status TransactionSteps::begin(Connection& connection) { return connection.defer("BEGIN"); }

// Hides the base's begin by name, with no virtual call; the other steps are inherited as they are.
Status ReadTransactionSteps::begin(Connection& connection) {
  return execOn(connection, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {});
}

Status TransactionSteps::commit(Pool&, Connection& connection) {
  Result<ResultHandle> committed = connection.exec("COMMIT");
  if (!committed) return committed.error();
  // PostgreSQL answers the COMMIT of an aborted transaction with the command tag ROLLBACK and no
  // error, so only the tag tells that nothing was stored.
  if (std::strcmp(PQcmdStatus(committed->get()), "COMMIT") != 0) {
    return Error("transaction was rolled back: a statement in it had failed");
  }
  return Status::success();
}

Status TransactionSteps::exec(Connection& connection, std::string_view query,
                              std::span<const Arg> args) {
  return execOn(connection, query, args);
}

Status TransactionSteps::defer(Connection& connection, std::string_view query,
                               std::span<const Arg> args) {
  return connection.defer(query, args);
}

Result<Rows> TransactionSteps::query(Lease borrowed, std::string_view query,
                                     std::span<const Arg> args) {
  return queryOn(borrowed.connection(), query, args);
}

}  // namespace corvane::db::postgresql

// The header declares both extern, so other files link to these definitions.
template class corvane::db::BasicTransaction<corvane::db::postgresql::TransactionSteps>;
template class corvane::db::BasicTransaction<corvane::db::postgresql::ReadTransactionSteps>;

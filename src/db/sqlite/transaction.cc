/*
 * Supplies the SQLite steps from which db::BasicTransaction builds the write and the read
 * transaction. The two differ only in begin(); the read steps inherit commit, exec and query.
 */
#include "db/sqlite/transaction.h"

#include <utility>

#include "db/sqlite/connection.h"
#include "db/sqlite/pool.h"
#include "db/transaction_impl.h"

namespace corvane::db::sqlite {

Status TransactionSteps::begin(Connection& connection) {
  return connection.exec("BEGIN IMMEDIATE");
}

Status ReadTransactionSteps::begin(Connection& connection) { return connection.exec("BEGIN"); }

Status TransactionSteps::commit(Pool& pool, Connection& connection) {
  // The hold lasts until the function returns, so the gate opens again only once COMMIT has
  // finished, whether it succeeded or failed.
  CommitGate::Hold gate = pool.closeGateForCommit(connection);
  return connection.exec("COMMIT");
}

Status TransactionSteps::exec(Connection& connection, std::string_view query,
                              std::span<const Arg> args) {
  return connection.exec(query, args);
}

Result<Rows> TransactionSteps::query(Lease borrowed, std::string_view query,
                                     std::span<const Arg> args) {
  return Rows::open(std::move(borrowed), query, args);
}

}  // namespace corvane::db::sqlite

// The header declares both instantiations extern, so they must be made here or their users fail to
// link.
template class corvane::db::BasicTransaction<corvane::db::sqlite::TransactionSteps>;
template class corvane::db::BasicTransaction<corvane::db::sqlite::ReadTransactionSteps>;

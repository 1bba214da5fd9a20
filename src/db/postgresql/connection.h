// One connection to the PostgreSQL server, opened with the pool's settings. It runs a statement
// without arguments as one simple query, and one with arguments with its parameters in text
// format, apart from the text: prepared under a name the first time the connection runs that
// text and run by the name after that (up to kPostgreSQLPreparedStatements texts), or, with
// prepareStatements off, as an unnamed statement each time. Every result arrives whole.
//
// Thread safety: a Connection is used by one thread at a time (the pool lends it to one holder).
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "base/result.h"
#include "db/postgresql/location.h"

namespace corvane::db::postgresql {

// A value bound to a statement parameter: $1 takes the first, $2 the second and so on. Texts are
// copied when the statement is sent, so they need to live only for the call.
using Arg = std::variant<std::int32_t, std::string_view>;

struct ResultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};
// The whole result of one statement, freed when the handle goes.
using ResultHandle = std::unique_ptr<PGresult, ResultClear>;

class Connection {
 public:
  // Connects with settings (after checkSslMode), asking for kClientEncoding and the date style;
  // libpq's text on failure. Notices of the server are dropped: standard error is not theirs.
  static Result<std::unique_ptr<Connection>> open(const ConnectSettings& settings);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() = default;  // closes the connection

  // Runs text with args and returns its result (rows or none). Without args, text is sent as one
  // simple query and may hold several statements, which the server runs in order as one
  // transaction (unless the text manages transactions itself); the result is the last one's.
  Result<ResultHandle> exec(std::string_view text, std::span<const Arg> args = {});

  // Whether the connection can serve another statement: not broken, no transaction left open and
  // nothing pending. Reads what the server sent meanwhile (such as its goodbye when it shut down),
  // so an idle connection that the server has dropped is found out before it is used.
  bool reusable();

  // A server's database outlives every connection, so the pool may open as many as it needs.
  bool exclusive() const { return false; }

  // True once libpq knows the connection is gone; it cannot be used again.
  bool broken() const { return PQstatus(conn_.get()) == CONNECTION_BAD; }

  // True while a transaction is open (also one that a failed statement has aborted).
  bool inTransaction() const;
  // Rolls back a transaction left open, if any; a connection the rollback fails on is not reused.
  void endTransaction() noexcept {
    if (!broken() && inTransaction()) (void)exec("ROLLBACK");
  }

  PGconn* handle() const { return conn_.get(); }

 private:
  struct Finish {
    void operator()(PGconn* conn) const { PQfinish(conn); }
  };

  // Texts looked up by a view of them, without a copy.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };

  Connection(std::unique_ptr<PGconn, Finish> conn, bool prepareStatements)
      : conn_(std::move(conn)), prepareStatements_(prepareStatements) {}

  // The name that text runs by, prepared on this connection first when it is new; null when it
  // is to run unnamed (prepared statements off, or as many texts prepared as are kept).
  Result<const std::string*> preparedName(std::string_view text, int parameters);

  std::unique_ptr<PGconn, Finish> conn_;
  const bool prepareStatements_;
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> prepared_;
};

}  // namespace corvane::db::postgresql

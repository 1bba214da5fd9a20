// One connection to the PostgreSQL server, opened with the pool's settings. It runs a statement
// without arguments as one simple query, and one with arguments with its parameters in text
// format, apart from the text: prepared under a name the first time the connection runs that
// text and run by the name after that (up to kPostgreSQLPreparedStatements texts), or, with
// prepareStatements off, as an unnamed statement each time. Every result arrives whole.
//
// The same connection may instead run in pipeline mode (enterPipeline), for an event loop's
// reads (db/postgresql/pipeline.h): each statement is sent with its own sync point, its prepare
// first when its text is new, and its results are read as they come, in the order sent; the same
// names and the same checks of the result apply.
//
// A connection that must not block its thread (a transaction of an event loop's fiber,
// db/postgresql/loop_writes.h) runs every statement the way deferred ones go, one round trip each
// with whatever was deferred before it, and waits for its socket in a SocketWait instead of in
// libpq.
//
// Thread safety: a Connection is used by one thread at a time (the pool lends it to one holder).
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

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

// Where a connection that must not block its thread waits for its socket (libpq's descriptor
// `socket`) to be ready.
class SocketWait {
 public:
  enum class For { kReading, kWriting };
  using Deadline = std::chrono::steady_clock::time_point;
  static constexpr Deadline kNoDeadline = Deadline::max();
  // False when the wait failed or `until` came first: the connection is then of no further use.
  virtual bool wait(int socket, For what, Deadline until) = 0;

 protected:
  ~SocketWait() = default;
};

class Connection {
 public:
  // Connects with settings (after checkSslMode), asking for kClientEncoding and the date style;
  // libpq's text on failure. Notices of the server are dropped: standard error is not theirs.
  static Result<std::unique_ptr<Connection>> open(const ConnectSettings& settings);
  // The same, never blocking the thread: its socket is waited for in `wait`, which must outlive
  // the connection, and so is every statement's afterwards. The location's connect_timeout bounds
  // the whole of it, as libpq's own connect bounds each attempt ("timeout expired").
  static Result<std::unique_ptr<Connection>> open(const ConnectSettings& settings,
                                                  SocketWait& wait);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() = default;  // closes the connection

  // Runs text with args and returns its result (rows or none). Without args, text is sent as one
  // simple query and may hold several statements, which the server runs in order as one
  // transaction (unless the text manages transactions itself); the result is the last one's. On
  // a connection that waits in a SocketWait, text is one statement, however it is sent.
  // With statements deferred, it goes in their round trip, and the first of them that failed
  // is its error (the server skips the rest, text included).
  Result<ResultHandle> exec(std::string_view text, std::span<const Arg> args = {});

  // Sends text with args, one statement whose outcome is only whether it ran, without waiting
  // for that outcome: the next exec() or settle() reads it, so statements of a transaction share
  // a round trip with the one after them. Sending errors are reported at once. At most
  // kMaxDeferred wait at a time, so the server's answers never fill the socket while this
  // blocking connection still sends (the pipeline's one way to deadlock).
  Status defer(std::string_view text, std::span<const Arg> args = {});
  // Reads the outcomes of the deferred statements: the first failure, if any.
  Status settle();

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
  // Rolls back a transaction left open, if any, once its deferred statements are read; a
  // connection the rollback fails on is not reused.
  void endTransaction() noexcept {
    (void)settle();
    if (!broken() && inTransaction()) (void)exec("ROLLBACK");
  }

  PGconn* handle() const { return conn_.get(); }

  // Makes the connection one that sends without blocking and queues statements in a pipeline;
  // libpq's text on failure. Only send() and checked() may be used afterwards.
  Status enterPipeline();

  // What send() queued: the statement alone, or its prepare first (which gives a result too).
  enum class Sent { kStatement, kPrepared, kFailed };
  // Queues text with args and a sync point, as exec() would run them; kFailed when libpq could not
  // queue them (the connection's trouble), and an error, with nothing sent, for a statement that
  // cannot be sent (a NUL byte in its text or a parameter). What is queued still needs a flush.
  Result<Sent> send(std::string_view text, std::span<const Arg> args);
  // The outcome of a prepare that send() queued: a text whose prepare was refused is prepared
  // again next time; until its prepare is confirmed, a text is sent unnamed, as the prepare's
  // outcome is not known yet (a statement that follows a refused one gives the same error).
  void confirmPrepared(std::string_view text);
  void forgetPrepared(std::string_view text);

  // A statement's result as exec() gives it: the rows, or the error of a failed one (its own,
  // or the connection's when it has none).
  Result<ResultHandle> checked(ResultHandle result) const;

 private:
  struct Finish {
    void operator()(PGconn* conn) const { PQfinish(conn); }
  };

  // Texts looked up by a view of them, without a copy.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };

  Connection(std::unique_ptr<PGconn, Finish> conn, bool prepareStatements,
             SocketWait* wait = nullptr)
      : conn_(std::move(conn)), prepareStatements_(prepareStatements), wait_(wait) {}
  // libpq's connection with settings, begun; connected unless `wait` is given.
  static Result<std::unique_ptr<PGconn, Finish>> start(const ConnectSettings& settings,
                                                       bool wait);

  // The name that text runs by, and whether it is new on this connection, so still to be
  // prepared; a null name when it is to run unnamed (prepared statements off, or as many texts
  // prepared as are kept). A new name is recorded at once: forgetPrepared() if its prepare fails.
  struct Naming {
    const std::string* name;
    bool fresh;
  };
  Naming nameFor(std::string_view text);

  static constexpr std::size_t kMaxDeferred = 32;
  // Sends text with values in pipeline mode, its prepare first when it is new, without a sync
  // point: the statement of send() and of the deferred statements.
  Sent sendStatement(std::string_view text, const char* const* values, int count);
  // Sends text with args (sendStatement) and records the results to be read; libpq's text when
  // it could not send them, the encoding's error when they cannot be sent.
  Status queue(std::string_view text, std::span<const Arg> args);
  // Sends a sync point and reads the outcomes of everything queued, in order, then leaves
  // pipeline mode: the first failure of a deferred statement, or else the last statement's
  // result when `last` is set.
  Result<ResultHandle> readQueued(bool last);
  // Enters pipeline mode for the first statement queued; libpq's text on failure.
  Status startQueue();
  // Waits until the next result can be had without blocking: with a SocketWait, what is queued
  // is sent and the socket read as it gets ready; without one libpq blocks in PQgetResult. False
  // when the connection failed meanwhile.
  bool awaitResult();
  // What readQueued() expects, in the order sent: a prepare's outcome (of its text) or a
  // statement's.
  struct Expected {
    std::string preparedText;  // empty for a statement
  };
  std::vector<Expected> expected_;

  std::unique_ptr<PGconn, Finish> conn_;
  const bool prepareStatements_;
  SocketWait* const wait_;
  struct Prepared {
    std::string name;
    bool confirmed;
  };
  std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>> prepared_;
  std::size_t namesMade_ = 0;  // names are not reused: a forgotten one may still be in a pipeline
};

}  // namespace corvane::db::postgresql

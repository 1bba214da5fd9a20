// The PostgreSQL pool, its connections and transactions on the test server: what every
// connection asks for (encoding, date style, TLS mode), connection reuse and discarding, closing,
// and the texts of errors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/fiber.h"
#include "base/tuning.h"
#include "db/postgresql/location.h"
#include "db/postgresql/loop_socket.h"
#include "db/postgresql/pool.h"
#include "db/postgresql/queries.h"
#include "db/postgresql_fixture.h"
#include "support/server_process.h"

namespace corvane::db::postgresql {
namespace {

using testing::errorText;

class PostgresPool : public testing::PostgresTest {
 protected:
  std::unique_ptr<Pool> openPool(const std::string& location) {
    Result<std::unique_ptr<Pool>> opened = Pool::open(location);
    EXPECT_TRUE(opened.ok()) << errorText(opened);
    return opened.ok() ? std::move(*opened) : nullptr;
  }

  // The store's URL with extra settings after "?".
  std::string withSettings(std::string_view settings) const {
    return store_->location() + "?" + std::string(settings);
  }

  // The first column of the first row of sql, or the error.
  std::string one(DBTX& db, std::string_view sql) {
    std::string value;
    Status scanned = db.QueryRowContext(sql, {}).scan(value);
    return scanned.ok() ? value : "error: " + scanned.error().message();
  }

  // Whether the connection behind db runs TLS, by the server's own account; or the error.
  std::string tls(DBTX& db) {
    return one(db, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
  }
};

TEST_F(PostgresPool, EveryConnectionAsksForUtf8AndTheIsoDateStyle) {
  testing::CleanPostgresEnv clean;
  testing::ScopedEnv env({{"PGCLIENTENCODING", "LATIN1"}});
  std::unique_ptr<Pool> own =
      openPool(withSettings("options=-c%20search_path%3Dpublic,pg_catalog"));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(one(*own, "SHOW client_encoding"), "UTF8");
  EXPECT_EQ(one(*own, "SHOW DateStyle"), "ISO, MDY");
  EXPECT_EQ(one(*own, "SHOW search_path"), "public,pg_catalog");  // the location's options stay
}

TEST_F(PostgresPool, TlsIsRequiredByDefaultAndEveryModeKeepsItsMeaning) {
  testing::CleanPostgresEnv clean;
  const std::string ca = testing::postgresSetting("CORVANE_TEST_POSTGRES_CA");
  const std::string other = testing::postgresSetting("CORVANE_TEST_POSTGRES_OTHER_CA");
  ASSERT_FALSE(ca.empty());
  struct Case {
    std::string settings;  // after "?"
    std::string outcome;  // "true"/"false" for the TLS of the connection, or the start of the error
  };
  const std::vector<Case> cases = {
      {"application_name=default", "true"},
      {"sslmode=disable", "false"},
      {"sslmode=require", "true"},
      {"sslmode=require&sslrootcert=" + other, "connection to server at \"127.0.0.1\""},
      {"sslmode=verify-ca&sslrootcert=" + ca, "true"},
      {"sslmode=verify-full&sslrootcert=" + ca, "true"},  // the certificate names 127.0.0.1
      {"sslmode=verify-ca&sslrootcert=" + other, "connection to server at \"127.0.0.1\""},
      {"sslmode=verify-ca&sslrootcert=/nonexistent/root.crt",
       "connection to server at \"127.0.0.1\""},
      {"sslrootcert=" + ca, "true"},
      {"sslrootcert=" + other, "connection to server at \"127.0.0.1\""},  // verified, so refused
      {"sslrootcert=/nonexistent/root.crt", "true"},                      // not verified
      {"sslmode=prefer",
       "invalid sslmode \"prefer\": want \"disable\", \"require\", \"verify-ca\" or "
       "\"verify-full\""},
      {"sslmode=bogus",
       "invalid sslmode \"bogus\": want \"disable\", \"require\", \"verify-ca\" or "
       "\"verify-full\""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Pool> own = openPool(withSettings(c.settings));
    ASSERT_NE(own, nullptr);
    Status pinged = own->ping();
    const std::string outcome = pinged.ok() ? tls(*own) : pinged.error().message();
    EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << c.settings << ": " << outcome;
  }
  testing::ScopedEnv disabled({{"PGSSLMODE", "disable"}});
  std::unique_ptr<Pool> fromEnv = openPool(store_->location());
  EXPECT_EQ(tls(*fromEnv), "false");
}

TEST_F(PostgresPool, AUnixSocketHostWorksWithoutTls) {
  testing::CleanPostgresEnv clean;
  const std::string socketDir = testing::postgresSetting("CORVANE_TEST_POSTGRES_SOCKET_DIR");
  ASSERT_FALSE(socketDir.empty());
  // The store's URL, with the socket directory as host (percent-encoded, as a URL needs it).
  std::string host;
  for (const char c : socketDir) host += c == '/' ? std::string("%2F") : std::string(1, c);
  const std::string url = store_->location();
  const std::size_t at = url.find('@') + 1;
  const std::string viaSocket = url.substr(0, at) + host + url.substr(url.find(':', at));
  std::unique_ptr<Pool> own = openPool(viaSocket);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(tls(*own), "false");
  EXPECT_EQ(one(*own, "SELECT coalesce(inet_server_addr()::text, 'local socket')"), "local socket");
}

TEST_F(PostgresPool, KeepsAtMostItsIdleLimitOfConnections) {
  std::unique_ptr<Pool> own = openPool(store_->location());
  ASSERT_NE(own, nullptr);
  const std::size_t lent = tuning::kPostgreSQLIdleConnections + 2;
  {
    std::vector<Transaction> held;
    for (std::size_t i = 0; i < lent; ++i) {
      Result<Transaction> tx = own->begin();
      ASSERT_TRUE(tx.ok()) << tx.error().message();
      held.push_back(std::move(*tx));
    }
    EXPECT_EQ(own->stats().open, lent);
    EXPECT_EQ(own->stats().idle, 0u);
  }
  EXPECT_EQ(own->stats().open, tuning::kPostgreSQLIdleConnections);
  EXPECT_EQ(own->stats().idle, tuning::kPostgreSQLIdleConnections);
  ASSERT_TRUE(own->ExecContext("SELECT 1", {}).ok());
  EXPECT_EQ(own->stats().open, tuning::kPostgreSQLIdleConnections);  // reused, not opened anew
}

TEST_F(PostgresPool, ABrokenConnectionIsDiscardedAndReplaced) {
  std::unique_ptr<Pool> own = openPool(store_->location());
  ASSERT_NE(own, nullptr);
  const std::string idleBackend = one(*own, "SELECT pg_backend_pid()::text");
  ASSERT_EQ(own->stats().idle, 1u);

  // The server ends the idle connection; the next statement finds that out and connects anew.
  ASSERT_EQ(one(pool(), "SELECT pg_terminate_backend(" + idleBackend + ", 5000)::text"), "true");
  const std::string nextBackend = one(*own, "SELECT pg_backend_pid()::text");
  EXPECT_NE(nextBackend, idleBackend);
  EXPECT_EQ(own->stats().open, 1u);

  // A connection that breaks while lent fails its statement and is not kept afterwards.
  {
    Result<Transaction> tx = own->begin();
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    const std::string lent = one(*tx, "SELECT pg_backend_pid()::text");
    ASSERT_EQ(one(pool(), "SELECT pg_terminate_backend(" + lent + ", 5000)::text"), "true");
    Status failed = tx->ExecContext("SELECT 1", {});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message().find('\n'), std::string::npos) << failed.error().message();
  }
  EXPECT_EQ(own->stats().open, 0u);
  EXPECT_EQ(one(*own, "SELECT 'served'"), "served");
}

TEST_F(PostgresPool, ServerAndClientErrorsKeepTheirTexts) {
  std::unique_ptr<Pool> own = openPool(store_->location());
  ASSERT_NE(own, nullptr);
  const Arg first[] = {std::int32_t{1}};
  EXPECT_EQ(errorText(own->ExecContext("SELEC 1", {})), "pq: syntax error at or near \"SELEC\"");
  EXPECT_EQ(errorText(own->QueryContext("SELECT * FROM missing", {})),
            "pq: relation \"missing\" does not exist");
  // The server names the statement it ran: this connection's first prepared one, or the unnamed.
  EXPECT_EQ(errorText(own->ExecContext("SELECT $1, $2", first)),
            "pq: bind message supplies 1 parameters, but prepared statement \"corvane_1\" requires 2");
  Result<std::unique_ptr<Pool>> unnamed = Pool::open(store_->location(), false);
  ASSERT_TRUE(unnamed.ok()) << errorText(unnamed);
  EXPECT_EQ(errorText((*unnamed)->ExecContext("SELECT $1, $2", first)),
            "pq: bind message supplies 1 parameters, but prepared statement \"\" requires 2");
  EXPECT_EQ(errorText(own->ExecContext("SELECT $1; SELECT 2", first)),
            "pq: cannot insert multiple commands into a prepared statement");
  EXPECT_EQ(errorText(own->ExecContext("-- nothing", {})), "statement text holds no statement");
  EXPECT_TRUE(
      own->ExecContext("SELECT 1; SELECT 2", {}).ok());  // several statements without arguments
  EXPECT_EQ(own->stats().idle, 1u);  // failures give their connection back as well

  int closedPort = corvane::testing::freePort();
  std::unique_ptr<Pool> unreachable =
      openPool("postgres://u:pw@127.0.0.1:" + std::to_string(closedPort) + "/db?sslmode=disable");
  ASSERT_NE(unreachable, nullptr);
  EXPECT_EQ(
      errorText(unreachable->ping()),
      "connection to server at \"127.0.0.1\", port " + std::to_string(closedPort) +
          " failed: Connection refused Is the server running on that host and accepting TCP/IP "
          "connections?");
}

TEST_F(PostgresPool, TheServersNoticesDoNotReachStandardError) {
  std::fflush(stderr);
  testing::TempDir dir;
  const std::string captured = dir.file("stderr");
  const int saved = ::dup(STDERR_FILENO);
  std::FILE* file = std::fopen(captured.c_str(), "w");
  ASSERT_NE(file, nullptr);
  ::dup2(::fileno(file), STDERR_FILENO);
  Status noticed =
      pool().ExecContext("DO $$ BEGIN RAISE NOTICE 'hello'; RAISE WARNING 'careful'; END $$", {});
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::fclose(file);
  EXPECT_TRUE(noticed.ok()) << errorText(noticed);
  std::ifstream in(captured);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "");
}

TEST_F(PostgresPool, AConnectionComesBackWithoutAnOpenTransaction) {
  std::unique_ptr<Pool> own = openPool(store_->location());
  ASSERT_NE(own, nullptr);
  ASSERT_TRUE(own->ExecContext("CREATE TABLE t (n INTEGER)", {}).ok());
  ASSERT_TRUE(own->ExecContext("BEGIN", {}).ok());
  // On the same connection, reused: the stray BEGIN was rolled back, so this commits at once.
  ASSERT_TRUE(own->ExecContext("INSERT INTO t VALUES (1)", {}).ok());
  EXPECT_EQ(own->stats().open, 1u);
  EXPECT_EQ(one(pool(), "SELECT count(*)::text FROM t"), "1");
}

TEST_F(PostgresPool, AfterCloseEveryOperationFailsWithTheClosedError) {
  std::unique_ptr<Pool> own = openPool(store_->location());
  ASSERT_NE(own, nullptr);
  Result<Transaction> begun = own->begin();
  ASSERT_TRUE(begun.ok());
  std::optional<Transaction> tx(std::move(*begun));
  ASSERT_TRUE(own->ping().ok());
  EXPECT_EQ(own->stats().open, 2u);

  ASSERT_TRUE(own->close().ok());
  ASSERT_TRUE(own->close().ok());  // again: nothing left to do
  const std::vector<std::pair<std::string, Error>> failures = {
      {"ping", own->ping().error()},
      {"exec", own->ExecContext("SELECT 1", {}).error()},
      {"query", own->QueryContext("SELECT 1", {}).error()},
      {"begin", own->begin().error()},
      {"transaction exec", tx->ExecContext("SELECT 1", {}).error()},
      {"transaction commit", tx->commit().error()},
  };
  for (const auto& [name, error] : failures) {
    EXPECT_TRUE(error.is(ErrorKind::kClosed)) << name;
    EXPECT_EQ(error.message(), "sql: database is closed") << name;
  }
  EXPECT_EQ(own->stats().open, 1u);  // the transaction still holds its connection
  tx.reset();
  EXPECT_EQ(own->stats().open, 0u);
}

TEST_F(PostgresPool, ATransactionRollsBackUnlessCommitted) {
  exec("CREATE TABLE t (n INTEGER UNIQUE)");
  {
    Result<Transaction> tx = pool().begin();
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    ASSERT_TRUE(tx->ExecContext("INSERT INTO t VALUES (1)", {}).ok());
    EXPECT_EQ(one(*tx, "SELECT count(*)::text FROM t"), "1");
  }
  EXPECT_EQ(one(pool(), "SELECT count(*)::text FROM t"), "0");

  Result<Transaction> tx = pool().begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->ExecContext("INSERT INTO t VALUES (1)", {}).ok());
  Transaction moved(std::move(*tx));  // the moved-to transaction carries on; the moved-from is over
  EXPECT_EQ(errorText(tx->ExecContext("SELECT 1", {})),
            "transaction has already been committed or rolled back");
  ASSERT_TRUE(moved.commit().ok());
  EXPECT_EQ(errorText(moved.commit()), "transaction has already been committed or rolled back");
  EXPECT_EQ(one(pool(), "SELECT count(*)::text FROM t"), "1");
}

TEST_F(PostgresPool, AFailedStatementAbortsTheTransactionAndItsCommitFails) {
  exec("CREATE TABLE t (n INTEGER UNIQUE)");
  exec("INSERT INTO t VALUES (1)");
  Result<Transaction> tx = pool().begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->ExecContext("INSERT INTO t VALUES (2)", {}).ok());
  EXPECT_EQ(errorText(tx->ExecContext("INSERT INTO t VALUES (1)", {})),
            "pq: duplicate key value violates unique constraint \"t_n_key\"");
  EXPECT_EQ(errorText(tx->ExecContext("SELECT 1", {})),
            "pq: current transaction is aborted, commands ignored until end of transaction block");
  EXPECT_EQ(errorText(tx->commit()), "transaction was rolled back: a statement in it had failed");
  EXPECT_EQ(one(pool(), "SELECT count(*)::text FROM t"), "1");
  EXPECT_EQ(pool().stats().open, pool().stats().idle);  // every connection came back
}

// A connection prepares a text with arguments the first time it runs it and runs it by its name
// from then on, up to the texts it keeps; with prepared statements off it prepares none. Either
// way it gives the same rows and the same errors.
TEST_F(PostgresPool, StatementsArePreparedOnceEachUnlessTurnedOff) {
  for (const bool prepare : {true, false}) {
    SCOPED_TRACE(prepare ? "prepared" : "unnamed");
    Result<ConnectSettings> settings = parseLocation(store_->location());
    ASSERT_TRUE(settings.ok()) << errorText(settings);
    settings->prepareStatements = prepare;
    Result<std::unique_ptr<Connection>> connection = Connection::open(*settings);
    ASSERT_TRUE(connection.ok()) << errorText(connection);
    const auto first = [&](std::string_view sql, std::span<const Arg> args) -> std::string {
      Result<ResultHandle> result = (*connection)->exec(sql, args);
      if (!result) return "error: " + result.error().message();
      return PQgetvalue(result->get(), 0, 0);
    };
    const Arg fortyOne[] = {std::int32_t{41}};
    for (int run = 0; run < 3; ++run) EXPECT_EQ(first("SELECT $1::int + 1", fortyOne), "42");
    EXPECT_EQ(first("SELECT count(*) FROM pg_prepared_statements", {}), prepare ? "1" : "0");

    EXPECT_EQ(first("SELECT $1::int / 0", fortyOne), "error: pq: division by zero");
    EXPECT_EQ(first("SELEC $1", fortyOne), "error: pq: syntax error at or near \"SELEC\"");
    for (std::size_t text = 0; text < tuning::kPostgreSQLPreparedStatements + 3; ++text) {
      const std::string sql = "SELECT $1::int + " + std::to_string(text);
      EXPECT_EQ(first(sql, fortyOne), std::to_string(41 + text)) << sql;
    }
    EXPECT_EQ(first("SELECT count(*) FROM pg_prepared_statements", {}),
              prepare ? std::to_string(tuning::kPostgreSQLPreparedStatements) : "0");
    EXPECT_EQ(first("SELECT $1::int + 1", fortyOne), "42") << "a prepared text runs on";
  }
}


// A deferred statement reaches the server only with the next statement that is waited on, in
// order, and the first failure among them is that statement's error; a text is still prepared
// once, and a refused prepare is tried again.
TEST_F(PostgresPool, DeferredStatementsGoWithTheNextOneAndItReportsTheFirstFailure) {
  exec("CREATE TABLE t (n INTEGER UNIQUE)");
  Result<ConnectSettings> settings = parseLocation(store_->location());
  ASSERT_TRUE(settings.ok()) << errorText(settings);
  Result<std::unique_ptr<Connection>> opened = Connection::open(*settings);
  ASSERT_TRUE(opened.ok()) << errorText(opened);
  Connection& connection = **opened;
  const auto first = [&](std::string_view sql, std::span<const Arg> args = {}) -> std::string {
    Result<ResultHandle> result = connection.exec(sql, args);
    if (!result) return "error: " + result.error().message();
    return PQgetvalue(result->get(), 0, 0);
  };
  const std::string pid = first("SELECT pg_backend_pid()");
  const std::string stateOf = "SELECT state FROM pg_stat_activity WHERE pid = " + pid;

  const Arg one[] = {std::int32_t{1}}, two[] = {std::int32_t{2}};
  ASSERT_TRUE(connection.defer("BEGIN").ok());
  ASSERT_TRUE(connection.defer("INSERT INTO t VALUES ($1)", one).ok());
  ASSERT_TRUE(connection.defer("INSERT INTO t VALUES ($1)", two).ok());
  EXPECT_EQ(lines(stateOf), "idle\n") << "nothing was sent yet";
  EXPECT_EQ(first("SELECT string_agg(n::text, ',' ORDER BY n) FROM t"), "1,2");
  EXPECT_EQ(lines(stateOf), "idle in transaction\n");
  EXPECT_EQ(first("SELECT count(*) FROM pg_prepared_statements"), "1") << "prepared once";

  // The duplicate fails; the statements after it, the read included, are skipped.
  ASSERT_TRUE(connection.defer("INSERT INTO t VALUES ($1)", one).ok());
  ASSERT_TRUE(connection.defer("SELEC $1", two).ok());
  EXPECT_EQ(first("SELECT count(*) FROM t"),
            "error: pq: duplicate key value violates unique constraint \"t_n_key\"");
  EXPECT_TRUE(connection.inTransaction());
  connection.endTransaction();
  EXPECT_EQ(lines("SELECT count(*)::text FROM t"), "0\n") << "rolled back";

  // A refused prepare is its statement's failure, and is tried again the next time.
  ASSERT_TRUE(connection.defer("SELEC $1", two).ok());
  EXPECT_EQ(errorText(connection.settle()), "pq: syntax error at or near \"SELEC\"");
  ASSERT_TRUE(connection.defer("SELEC $1", two).ok());
  EXPECT_EQ(first("SELECT 7"), "error: pq: syntax error at or near \"SELEC\"");
  EXPECT_TRUE(connection.reusable()) << "nothing is left pending or open";

  // A statement that cannot be sent is refused at once, and the connection runs on as before.
  const Arg nul[] = {std::string_view("a\0b", 3)};
  EXPECT_EQ(errorText(connection.defer("SELECT $1::text", nul)),
            "parameter $1 holds a NUL byte, which a PostgreSQL text cannot store");
  EXPECT_EQ(first("SELECT 7"), "7");
}

// In a transaction a deferred failure fails what comes next, the commit included, and nothing of
// the transaction is kept; many deferred statements of large values commit whole.
TEST_F(PostgresPool, ADeferredFailureFailsTheTransactionAndManyDeferredStatementsCommit) {
  exec("CREATE TABLE t (n INTEGER UNIQUE, v TEXT)");
  exec("INSERT INTO t VALUES (1, '')");
  {
    Result<Transaction> tx = pool().begin();
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    ASSERT_TRUE(tx->ExecDeferred("INSERT INTO t VALUES (2, '')", {}).ok());
    ASSERT_TRUE(tx->ExecDeferred("INSERT INTO t VALUES (1, '')", {}).ok());
    EXPECT_EQ(errorText(tx->commit()),
              "pq: duplicate key value violates unique constraint \"t_n_key\"");
  }
  EXPECT_EQ(lines("SELECT string_agg(n::text, ',') FROM t"), "1\n");

  const std::string value(64 * 1024, 'v');
  const int statements = 400;
  Result<Transaction> tx = pool().begin();
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  for (int n = 2; n < 2 + statements; ++n) {
    const Arg args[] = {std::int32_t{n}, std::string_view(value)};
    ASSERT_TRUE(tx->ExecDeferred("INSERT INTO t VALUES ($1, $2)", args).ok()) << n;
  }
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_EQ(lines("SELECT count(*)::text || ' ' || sum(length(v))::text FROM t"),
            std::to_string(1 + statements) + " " + std::to_string(statements * value.size()) +
                "\n");
  EXPECT_EQ(pool().stats().open, pool().stats().idle);  // every connection came back
}

// A SocketWait that waits in poll(), as a thread may, and counts what it waited for.
struct CountingWait final : SocketWait {
  bool wait(int socket, For what, Deadline) override {
    ++(what == For::kReading ? reads : writes);
    pollfd ready{socket, static_cast<short>(what == For::kReading ? POLLIN : POLLOUT), 0};
    return ::poll(&ready, 1, 10000) > 0;
  }
  int reads = 0;
  int writes = 0;
};

// A connection that must not block its thread connects, runs its statements (a deferred one
// before them) and sends a value larger than its socket takes at once, waiting for the socket
// only in its SocketWait; a failing statement and a refused login keep their texts.
TEST_F(PostgresPool, AConnectionThatMustNotBlockWaitsOnlyInItsSocketWait) {
  exec("CREATE TABLE t (n INTEGER UNIQUE, v TEXT)");
  Result<ConnectSettings> settings = parseLocation(store_->location());
  ASSERT_TRUE(settings.ok()) << settings.error().message();
  CountingWait wait;
  Result<std::unique_ptr<Connection>> conn = Connection::open(*settings, wait);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_GT(wait.reads, 0) << "the login's answers were waited for elsewhere";

  const int readsBefore = wait.reads;
  ASSERT_TRUE((*conn)->defer("BEGIN").ok());
  const std::string value(8 * 1024 * 1024, 'v');
  const Arg args[] = {std::int32_t{1}, std::string_view(value)};
  ASSERT_TRUE((*conn)->exec("INSERT INTO t VALUES ($1, $2)", args).ok());
  EXPECT_GT(wait.writes, 0) << "8 MiB went out without waiting for the socket";
  EXPECT_GT(wait.reads, readsBefore);
  const Arg again[] = {std::int32_t{1}, std::string_view("")};
  EXPECT_EQ(errorText((*conn)->exec("INSERT INTO t VALUES ($1, $2)", again)),
            "pq: duplicate key value violates unique constraint \"t_n_key\"");
  (*conn)->endTransaction();
  EXPECT_TRUE((*conn)->reusable());
  EXPECT_EQ(lines("SELECT count(*) FROM t"), "0\n");
  Result<ResultHandle> committed = (*conn)->exec("INSERT INTO t VALUES (2, 'two')");
  EXPECT_TRUE(committed.ok()) << committed.error().message();
  EXPECT_EQ(lines("SELECT string_agg(n::text || v, ',') FROM t"), "2two\n");

  std::string refused = store_->location();
  const std::size_t colon = refused.find(':', refused.find("//")) + 1;
  refused.replace(colon, refused.find('@') - colon, "not-the-password");
  Result<ConnectSettings> wrong = parseLocation(refused);
  ASSERT_TRUE(wrong.ok()) << wrong.error().message();
  Result<std::unique_ptr<Connection>> denied = Connection::open(*wrong, wait);
  ASSERT_FALSE(denied.ok());
  EXPECT_NE(denied.error().message().find("password authentication failed"), std::string::npos)
      << denied.error().message();
}

// A loop's connection to a server that accepts and then says nothing (a listener on loopback
// that never answers) gives up at the location's connect_timeout, as libpq's blocking connect
// would, and the loop serves its other work all the while.
TEST_F(PostgresPool, ALoopsConnectGivesUpAtTheConnectTimeoutWithoutHoldingTheLoop) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string silent =
      "postgres://nobody:secret@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
      "/none?connect_timeout=2";
  Result<ConnectSettings> settings = parseLocation(silent);
  ASSERT_TRUE(settings.ok()) << settings.error().message();

  boost::asio::io_context loop;
  LoopSocket socket(loop);
  std::optional<Status> outcome;
  const auto began = std::chrono::steady_clock::now();
  boost::asio::post(loop, [&] {
    fiber::start([&] {
      Result<std::unique_ptr<Connection>> opened = socket.connect(*settings);
      outcome = opened ? Status::success() : Status(opened.error());
    });
  });
  int ticks = 0;
  boost::asio::steady_timer ticker(loop);
  std::function<void()> tick = [&] {
    ticker.expires_after(std::chrono::milliseconds(10));
    ticker.async_wait([&](boost::system::error_code) {
      ++ticks;
      if (outcome) return;
      // Past 10 s the wait is ended here, so that a connect without its deadline fails the test
      // instead of holding it.
      if (std::chrono::steady_clock::now() - began < std::chrono::seconds(10)) return tick();
      socket.close();
    });
  };
  tick();
  loop.run();
  ::close(listener);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(errorText(*outcome), "timeout expired");
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(6));
  EXPECT_GE(ticks, 100) << "the loop was held while it connected";
}

}  // namespace
}  // namespace corvane::db::postgresql

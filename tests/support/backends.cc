#include "support/backends.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>

namespace corvane::testing {
namespace {

struct Finish {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};

// Runs sql on the test server's own database, outside the code under test; the error text, or
// "" on success.
std::string adminExec(const std::string& sql) {
  std::unique_ptr<PGconn, Finish> conn(PQconnectdb(postgresTestURL().c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) return PQerrorMessage(conn.get());
  PGresult* result = PQexec(conn.get(), sql.c_str());
  std::string error =
      PQresultStatus(result) == PGRES_COMMAND_OK ? "" : PQresultErrorMessage(result);
  PQclear(result);
  return error;
}

// Unique among the test processes that run at once, and unlike any left behind by earlier runs.
std::string uniqueDatabaseName() {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  return "corvane_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
         std::to_string(salt);
}

// url with its database name replaced by name; its settings after "?" stay.
std::string withDatabase(const std::string& url, const std::string& name) {
  const std::size_t query = url.find('?');
  const std::size_t authority = url.find("://") + 3;
  const std::size_t path = url.find('/', authority);
  const std::size_t end = query == std::string::npos ? url.size() : query;
  return url.substr(0, std::min(path, end)) + "/" + name + url.substr(end);
}

}  // namespace

std::string postgresTestURL() {
  const char* url = std::getenv("CORVANE_TEST_POSTGRES_URL");
  return url != nullptr ? url : "";
}

std::vector<Backend> availableBackends() {
  if (postgresTestURL().empty()) return {Backend::kSQLite};
  return {Backend::kSQLite, Backend::kPostgreSQL};
}

std::string backendName(Backend backend) {
  return backend == Backend::kSQLite ? "SQLite" : "PostgreSQL";
}

TestStore::TestStore(Backend backend) {
  if (backend == Backend::kSQLite) {
    location_ = dir_.file("store.db");
    return;
  }
  if (postgresTestURL().empty()) throw std::runtime_error("CORVANE_TEST_POSTGRES_URL is not set");
  const std::string name = uniqueDatabaseName();
  if (std::string error = adminExec("CREATE DATABASE " + name); !error.empty()) {
    throw std::runtime_error("cannot create database " + name + ": " + error);
  }
  database_ = name;
  location_ = withDatabase(postgresTestURL(), name);
}

TestStore::~TestStore() {
  if (!database_.empty()) (void)adminExec("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
}

}  // namespace corvane::testing

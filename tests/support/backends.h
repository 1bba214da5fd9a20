// The stores end-to-end tests run against: a SQLite file in a temporary directory, and (when
// the test command has started a PostgreSQL server, scripts/services/postgres.sh) a fresh
// PostgreSQL database.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace corvane::testing {

enum class Backend { kSQLite, kPostgreSQL };

// SQLite, and PostgreSQL when CORVANE_TEST_POSTGRES_URL names the test command's server.
std::vector<Backend> availableBackends();
std::string backendName(Backend backend);

// The URL of the test command's PostgreSQL server (its own database), or "" when none runs.
std::string postgresTestURL();

// One empty store of the backend, removed again when the object goes away: a file in a
// temporary directory, or a uniquely named PostgreSQL database on the test server that is
// dropped (with any connections still open to it) at the end.
class TestStore {
 public:
  explicit TestStore(Backend backend);
  ~TestStore();
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  // The -db value that names this store.
  const std::string& location() const { return location_; }

 private:
  TempDir dir_;
  std::string location_;
  std::string database_;  // the PostgreSQL database to drop; empty for SQLite
};

}  // namespace corvane::testing

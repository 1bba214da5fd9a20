// Test helpers for the PostgreSQL storage tests: a fresh database on the test command's server
// for each test (the test is skipped when no server was started), the settings of that server
// from the environment, and printers that make failed comparisons of rows readable.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/db_fixture.h"
#include "db/postgresql/models.h"
#include "support/backends.h"

namespace corvane::db::testing {

// A variable of the test command's PostgreSQL service (scripts/services/postgres.sh), or "".
inline std::string postgresSetting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Sets (or, with nullopt, removes) environment variables for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> settings) {
    for (const auto& [name, value] : settings) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first, it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first);
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The client variables that would change what a location means, cleared for a test.
class CleanPostgresEnv {
 public:
  CleanPostgresEnv()
      : env_({{"PGSSLMODE", std::nullopt},
              {"PGSSLROOTCERT", std::nullopt},
              {"PGOPTIONS", std::nullopt},
              {"PGDATESTYLE", std::nullopt},
              {"PGCLIENTENCODING", std::nullopt}}) {}

 private:
  ScopedEnv env_;
};

// A test on a fresh database of the test server, open through NewDatabase.
class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (corvane::testing::postgresTestURL().empty()) {
      GTEST_SKIP() << "no PostgreSQL test server (scripts/services/postgres.sh start)";
    }
    store_ = std::make_unique<corvane::testing::TestStore>(corvane::testing::Backend::kPostgreSQL);
    Result<std::unique_ptr<Database>> opened = NewDatabase(store_->location());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    database_ = std::move(*opened);
  }

  void TearDown() override { database_.reset(); }

  postgresql::Pool& pool() { return database_->postgresql()->pool(); }
  postgresql::Queries& queries() { return *database_->GetPostgreSQLQueries(); }

  // Runs sql (without arguments) on the pool.
  void exec(std::string_view sql) {
    Status done = pool().ExecContext(sql, {});
    ASSERT_TRUE(done.ok()) << done.error().message() << " in: " << sql;
  }

  // The first column of every row of sql, as text, one per line; or the error.
  std::string lines(postgresql::DBTX& db, std::string_view sql) {
    Result<postgresql::Rows> rows = db.QueryContext(sql, {});
    if (!rows) return "error: " + rows.error().message();
    std::string out;
    for (;;) {
      Result<bool> more = rows->next();
      if (!more) return "error: " + more.error().message();
      if (!*more) return out;
      std::string line;
      if (Status scanned = rows->scan(line); !scanned) return "error: " + scanned.error().message();
      out += line + "\n";
    }
  }
  std::string lines(std::string_view sql) { return lines(pool(), sql); }

  std::unique_ptr<corvane::testing::TestStore> store_;
  std::unique_ptr<Database> database_;
};

}  // namespace corvane::db::testing

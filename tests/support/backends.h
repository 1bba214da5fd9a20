// The stores end-to-end tests run against: a SQLite file in a temporary directory, and (when
// the test command has started a PostgreSQL server) a fresh PostgreSQL database.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace corvane::testing {

enum class Backend { kSQLite, kPostgreSQL };

std::vector<Backend> availableBackends();
std::string backendName(Backend backend);

// One empty store of the backend, removed again when the object goes away.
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
};

}  // namespace corvane::testing

#include "support/backends.h"

namespace corvane::testing {

std::vector<Backend> availableBackends() { return {Backend::kSQLite}; }

std::string backendName(Backend backend) {
  return backend == Backend::kSQLite ? "SQLite" : "PostgreSQL";
}

TestStore::TestStore(Backend) : location_(dir_.file("store.db")) {}

TestStore::~TestStore() = default;

}  // namespace corvane::testing

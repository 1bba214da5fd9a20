// corvane-engine-bench: the storage engine's own limits on the server's schema, the ceilings
// against which the kit sets the server's figures. The schema is made by the server's own set-up
// (db::NewDatabase) and every connection is opened with the server's settings (busy timeout,
// locking mode, synchronous NORMAL, the journal mode of the location), on the engine's own VFS
// rather than the server's (db/sqlite/gathered_log_writes.h); the measured loops then use the
// SQLite C API directly, so nothing of the server's access layer is in them.
//
//   corvane-engine-bench --dir DIR [--seconds S] [--threads N] [--startup-items N]
//
// Prints one "engine NAME VALUE" line per figure (operations per second):
//   select_1t, select_Nt   prepared point selects by key, one connection per thread
//   update_delete          update transactions (read, version insert, update) on one connection
//   update_wal             the same in WAL mode
// With --startup-items it instead writes DIR/startup.db holding that many items and exits.
//
// Thread safety: each measuring thread owns its connection and statements.
#include <sqlite3.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "db/database.h"
#include "db/sqlite/connection.h"
#include "db/sqlite/errors.h"
#include "db/sqlite/location.h"

namespace {

using namespace corvane;
using db::sqlite::Connection;
using db::sqlite::engineError;

// The server's statements of the read-and-update path, byte for byte as its query set sends them
// (db/sqlite/queries.cc), so that the engine plans and runs exactly what the server asks for.
constexpr std::string_view kGetContent =
    "-- name: GetContent :one\n"
    "SELECT id, site_id, value, type, created_at, updated_at, last_edited_by\n"
    "FROM content \n"
    "WHERE id = ?1 AND site_id = ?2\n";

constexpr std::string_view kCreateContentVersion =
    "-- name: CreateContentVersion :exec\n"
    "INSERT INTO content_versions (content_id, site_id, value, type, created_by)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)\n";

constexpr std::string_view kUpdateContent =
    "-- name: UpdateContent :exec\n"
    "UPDATE content \n"
    "SET value = ?1, type = ?2, last_edited_by = ?3, updated_at = strftime('%s', 'now')\n"
    "WHERE id = ?4 AND site_id = ?5\n";

constexpr std::string_view kSeedContent =
    "INSERT INTO content (id, site_id, value, type, last_edited_by) VALUES (?1, ?2, ?3, 'text', "
    "'bench')";

constexpr std::string_view kSite = "bench";
constexpr int kItems = 1000;
constexpr std::size_t kValueBytes = 100;

struct Finalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, Finalizer>;

Result<StatementPtr> prepare(sqlite3* db, std::string_view text) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v3(db, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT,
                         &raw, nullptr) != SQLITE_OK) {
    return engineError(db);
  }
  return StatementPtr(raw);
}

void bindText(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// Steps the statement to its end, reading every column of every row as the server's scan does.
Status run(sqlite3* db, sqlite3_stmt* statement) {
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      if (sqlite3_column_type(statement, column) == SQLITE_INTEGER) {
        (void)sqlite3_column_int64(statement, column);
      } else {
        (void)std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                          static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
      }
    }
  }
  sqlite3_reset(statement);
  if (rc != SQLITE_DONE) return engineError(db);
  return Status::success();
}

Status exec(sqlite3* db, const char* text) {
  if (sqlite3_exec(db, text, nullptr, nullptr, nullptr) != SQLITE_OK) return engineError(db);
  return Status::success();
}

std::string itemId(int index) {
  char id[16];
  std::snprintf(id, sizeof id, "item-%04d", index);
  return id;
}

// A connection opened exactly as the server's pool opens one for location.
Result<std::unique_ptr<Connection>> openLike(const std::string& location) {
  Result<db::sqlite::OpenSettings> settings = db::sqlite::parseLocation(location);
  if (!settings) return settings.error();
  return Connection::open(*settings);
}

// A fresh store at location with the server's schema and `items` items in one site.
Status makeStore(const std::filesystem::path& file, const std::string& location, int items) {
  std::error_code ignored;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::filesystem::remove(file.string() + suffix, ignored);
  }
  auto database = db::NewDatabase(location);
  if (!database) return database.error().wrap("create schema");
  if (Status closed = (*database)->Close(); !closed)
    return closed.error().wrap("close schema store");

  auto connection = openLike(location);
  if (!connection) return connection.error().wrap("open");
  sqlite3* db = (*connection)->handle();
  auto insert = prepare(db, kSeedContent);
  if (!insert) return insert.error().wrap("prepare seed");
  if (Status begun = exec(db, "BEGIN IMMEDIATE"); !begun) return begun.error().wrap("seed");
  const std::string value(kValueBytes, 'v');
  for (int i = 0; i < items; ++i) {
    const std::string id = itemId(i);
    bindText(insert->get(), 1, id);
    bindText(insert->get(), 2, kSite);
    bindText(insert->get(), 3, value);
    if (Status inserted = run(db, insert->get()); !inserted) return inserted.error().wrap("seed");
  }
  if (Status committed = exec(db, "COMMIT"); !committed) return committed.error().wrap("seed");
  return Status::success();
}

// Operations per second of `body` run on `threads` threads for `seconds`; each thread gets its own
// connection to location and calls body(connection, random) until time is up.
template <class Body>
Result<double> measure(const std::string& location, int threads, double seconds, const Body& body) {
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < threads; ++i) {
    auto connection = openLike(location);
    if (!connection) return connection.error().wrap("open");
    connections.push_back(std::move(*connection));
  }
  std::atomic<bool> stop{false};
  std::vector<std::int64_t> counts(static_cast<std::size_t>(threads), 0);
  std::vector<std::string> failures(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      const auto slot = static_cast<std::size_t>(i);
      std::minstd_rand random(static_cast<unsigned>(i + 1));
      auto step = body(connections[slot]->handle());
      if (!step) {
        failures[slot] = step.error().message();
        return;
      }
      while (!stop.load(std::memory_order_relaxed)) {
        if (Status done = (*step)(random); !done) {
          failures[slot] = done.error().message();
          return;
        }
        ++counts[slot];
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& worker : workers) worker.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::int64_t total = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (!failures[i].empty()) return Error(failures[i]);
    total += counts[i];
  }
  return static_cast<double>(total) / elapsed;
}

// The step of one point select by a random key: what GetContent asks of the engine.
struct PointSelect {
  sqlite3* db;
  StatementPtr select;

  Status operator()(std::minstd_rand& random) {
    const std::string id = itemId(static_cast<int>(random() % kItems));
    bindText(select.get(), 1, id);
    bindText(select.get(), 2, kSite);
    return run(db, select.get());
  }
};

// The step of one update transaction of a random item: read the row, store it as a version,
// write the new value and read the row back, committed as one transaction without triggers.
struct UpdateTransaction {
  sqlite3* db;
  StatementPtr select;
  StatementPtr version;
  StatementPtr update;
  std::string value = std::string(kValueBytes, 'u');

  Status operator()(std::minstd_rand& random) {
    const std::string id = itemId(static_cast<int>(random() % kItems));
    if (Status begun = exec(db, "BEGIN IMMEDIATE"); !begun) return begun;
    bindText(select.get(), 1, id);
    bindText(select.get(), 2, kSite);
    if (sqlite3_step(select.get()) != SQLITE_ROW) {
      Error failed = engineError(db);
      sqlite3_reset(select.get());
      return failed;
    }
    const std::string oldValue(reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 2)),
                               static_cast<std::size_t>(sqlite3_column_bytes(select.get(), 2)));
    const std::string oldType(reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 3)),
                              static_cast<std::size_t>(sqlite3_column_bytes(select.get(), 3)));
    const std::string oldEditor(reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 6)),
                                static_cast<std::size_t>(sqlite3_column_bytes(select.get(), 6)));
    sqlite3_reset(select.get());

    bindText(version.get(), 1, id);
    bindText(version.get(), 2, kSite);
    bindText(version.get(), 3, oldValue);
    bindText(version.get(), 4, oldType);
    bindText(version.get(), 5, oldEditor);
    if (Status stored = run(db, version.get()); !stored) return stored;

    bindText(update.get(), 1, value);
    bindText(update.get(), 2, oldType);
    bindText(update.get(), 3, "bench");
    bindText(update.get(), 4, id);
    bindText(update.get(), 5, kSite);
    if (Status updated = run(db, update.get()); !updated) return updated;
    // The server reads the row back as the update left it.
    bindText(select.get(), 1, id);
    bindText(select.get(), 2, kSite);
    if (Status read = run(db, select.get()); !read) return read;
    return exec(db, "COMMIT");
  }
};

Result<PointSelect> pointSelect(sqlite3* db) {
  auto select = prepare(db, kGetContent);
  if (!select) return select.error();
  return PointSelect{db, std::move(*select)};
}

Result<UpdateTransaction> updateTransaction(sqlite3* db) {
  // As the server's writer runs its transactions (db/sqlite/write_queue.cc).
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr) != SQLITE_OK) {
    return engineError(db);
  }
  auto select = prepare(db, kGetContent);
  if (!select) return select.error();
  auto version = prepare(db, kCreateContentVersion);
  if (!version) return version.error();
  auto update = prepare(db, kUpdateContent);
  if (!update) return update.error();
  return UpdateTransaction{db, std::move(*select), std::move(*version), std::move(*update)};
}

struct Settings {
  std::filesystem::path dir;
  double seconds = 3;
  int threads = 8;
  int startupItems = 0;
  std::string only;  // runs only the measurements whose names start with this
};

bool parseNumber(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out > 0;
}

bool parseSettings(int argc, char** argv, Settings& settings) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string_view value = argv[i + 1];
    int number = 0;
    if (name == "--dir") {
      settings.dir = std::string(value);
    } else if (name == "--seconds" && parseNumber(value, number)) {
      settings.seconds = number;
    } else if (name == "--threads" && parseNumber(value, number)) {
      settings.threads = number;
    } else if (name == "--startup-items" && parseNumber(value, number)) {
      settings.startupItems = number;
    } else if (name == "--only") {
      settings.only = std::string(value);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !settings.dir.empty();
}

Status report(std::string_view name, const Result<double>& rate) {
  if (!rate) return rate.error().wrap(name);
  std::printf("engine %.*s %.0f\n", static_cast<int>(name.size()), name.data(), *rate);
  std::fflush(stdout);
  return Status::success();
}

Status runAll(const Settings& settings) {
  const std::filesystem::path plain = settings.dir / "engine.db";
  const std::filesystem::path wal = settings.dir / "engine-wal.db";
  // The platform's default VFS, named in the location, is the one SQLite writes with by itself.
  const auto onEngineVfs = [](const std::filesystem::path& file, std::string_view options) {
    std::string location = "file:";
    location.append(file.string()).append("?").append(options).append("vfs=");
    return location.append(sqlite3_vfs_find(nullptr)->zName);
  };
  const std::string plainLocation = onEngineVfs(plain, "");
  const std::string walLocation = onEngineVfs(wal, "_journal_mode=WAL&");
  if (Status made = makeStore(plain, plainLocation, kItems); !made) return made;
  if (Status made = makeStore(wal, walLocation, kItems); !made) return made;

  const double seconds = settings.seconds;
  const std::pair<std::string, std::function<Result<double>()>> measurements[] = {
      {"select_1t", [&] { return measure(plainLocation, 1, seconds, pointSelect); }},
      {"select_" + std::to_string(settings.threads) + "t",
       [&] { return measure(plainLocation, settings.threads, seconds, pointSelect); }},
      {"update_delete", [&] { return measure(plainLocation, 1, seconds, updateTransaction); }},
      {"update_wal", [&] { return measure(walLocation, 1, seconds, updateTransaction); }},
  };
  for (const auto& [name, rate] : measurements) {
    if (!name.starts_with(settings.only)) continue;
    if (Status s = report(name, rate()); !s) return s;
  }
  return Status::success();
}

}  // namespace

int main(int argc, char** argv) {
  // As in the server: memory statistics would serialise the threads on one global lock.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  Settings settings;
  if (!parseSettings(argc, argv, settings)) {
    std::fprintf(
        stderr,
        "usage: corvane-engine-bench --dir DIR [--seconds S] [--threads N] [--only NAME-PREFIX]\n"
        "       corvane-engine-bench --dir DIR --startup-items N\n");
    return 2;
  }
  Status done = Status::success();
  if (settings.startupItems > 0) {
    const std::filesystem::path file = settings.dir / "startup.db";
    done = makeStore(file, file.string(), settings.startupItems);
  } else {
    done = runAll(settings);
  }
  if (done) return 0;
  std::fprintf(stderr, "corvane-engine-bench: %s\n", done.error().message().c_str());
  return 1;
}

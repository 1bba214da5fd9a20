// A savepoint inside an open transaction, as an object that undoes itself: what is written after
// it is kept by release() and undone by rollBack(), or by its end when neither was called (a
// sequence left on an error). The group commit runs each queued write in one, so that a write
// that fails takes back only its own statements.
//
// Thread safety: used by the transaction's thread; the handle must outlive the savepoint.
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace corvane::db {

template <class DBTX>
class Savepoint {
 public:
  // Opens the savepoint on db.
  static Result<Savepoint> open(DBTX& db) {
    if (Status opened = db.ExecContext("SAVEPOINT write", {}); !opened) return opened.error();
    return Savepoint(db);
  }

  Savepoint(Savepoint&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  // An error of the undo cannot be reported here; the transaction's commit then fails with it.
  ~Savepoint() { (void)rollBack(); }

  // Keeps what was written since the savepoint opened.
  Status release() { return end({}); }
  // Undoes what was written since the savepoint opened.
  Status rollBack() { return end("ROLLBACK TO write"); }

 private:
  explicit Savepoint(DBTX& db) : db_(&db) {}

  Status end(std::string_view undo) {
    if (db_ == nullptr) return Status::success();
    DBTX& db = *std::exchange(db_, nullptr);
    if (!undo.empty()) {
      if (Status undone = db.ExecContext(undo, {}); !undone) return undone;
    }
    return db.ExecContext("RELEASE write", {});
  }

  DBTX* db_;
};

}  // namespace corvane::db

// Running a backend's schema set-up: its statements in order, each safe to repeat on an existing
// store, each failure wrapped in the context that names its step ("failed to create index: ...").
// Each backend lists its own statements in its schema.h.
//
// Thread safety: a function over the caller's handle.
#pragma once

#include <span>
#include <string_view>

#include "base/result.h"

namespace corvane::db {

struct SchemaStep {
  std::string_view statement;
  std::string_view failure;  // the context of the statement's error
};

template <class DBTX>
Status applySchema(DBTX& db, std::span<const SchemaStep> steps) {
  for (const SchemaStep& step : steps) {
    if (Status done = db.ExecContext(step.statement, {}); !done)
      return done.error().wrap(step.failure);
  }
  return Status::success();
}

}  // namespace corvane::db

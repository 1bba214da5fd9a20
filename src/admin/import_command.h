// corvane-admin import: reads an export (admin/transfer_format.h) from standard input into the
// store, in one transaction, keeping its version ids and times. Every line is read and checked
// first (its form, its order, texts the store cannot hold), then, inside the transaction and
// before anything is written, every key against the store: a store that holds any item or
// version id of the input is refused, unless the item's site is one that --replace-site names,
// whose items and versions are deleted first. A refusal writes nothing.
//
// The input is kept in an unnamed temporary file between the check and the writes, so that only
// its keys are held in memory.
//
// Thread safety: a function over the caller's store and streams.
#pragma once

#include <cstdio>

#include "admin/command_line.h"
#include "admin/printed.h"
#include "admin/progress.h"
#include "base/result.h"
#include "db/database.h"

namespace corvane::admin {

// Imports what `in` holds, counting on `progress`; the summary as the note.
Result<Printed> importStore(const db::Database& database, const ImportStore& command,
                            std::FILE* in, Progress& progress);

}  // namespace corvane::admin

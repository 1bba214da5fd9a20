// corvane-admin export: the whole store, or one site, written to standard output in the export
// format (admin/transfer_format.h) as it is read, from one read transaction, so that the export is
// of one moment also while a server writes (in WAL mode, or on PostgreSQL, without holding it up).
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

// Writes the export to `out`, counting on `progress`; the summary as the note.
Result<Printed> exportStore(const db::Database& database, const ExportStore& command,
                            std::FILE* out, Progress& progress);

}  // namespace corvane::admin

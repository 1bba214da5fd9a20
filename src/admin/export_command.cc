/*
 * Writes an export as a header line, the items, the versions and an end line, all from inside one
 * readSnapshot callback. Each row is appended as text to a LineSink, which passes it on to the
 * stream in large writes, and a failed write is returned from the row callback. The end line takes
 * its counts from `progress`, so it can only be made after both passes.
 */
#include "admin/export_command.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "admin/transfer_format.h"
#include "base/tuning.h"

namespace corvane::admin {
namespace {

// Export lines gathered and written to a stream in large writes.
class LineSink {
 public:
  explicit LineSink(std::FILE* out) : out_(out) { lines_.reserve(tuning::kExportWriteBytes); }

  std::string& lines() { return lines_; }

  // Writes what is gathered once there is enough of it, or always when `all`.
  Status write(bool all = false) {
    if (!all && lines_.size() < tuning::kExportWriteBytes) return Status::success();
    // A successful fwrite may leave bytes in the stdio buffer, so the last write also flushes;
    // otherwise an error such as a full disk could go unreported.
    if (std::fwrite(lines_.data(), 1, lines_.size(), out_) != lines_.size() ||
        (all && std::fflush(out_) != 0)) {
      return Error(std::string("failed to write the export: ") + std::strerror(errno));
    }
    lines_.clear();
    return Status::success();
  }

 private:
  std::FILE* out_;
  std::string lines_;
};

}  // namespace

Result<Printed> exportStore(const db::Database& database, const ExportStore& command,
                            std::FILE* out, Progress& progress) {
  LineSink sink(out);
  const std::optional<std::string_view> site = command.site;
  progress.start("export");
  Status exported = database.visit([&](auto& store) {
    return store.readSnapshot([&](auto& queries) -> Status {
      // The header carries the requested site, which lets an import refuse rows of another one.
      appendLine(sink.lines(), ExportHeader{command.site});
      Status items = queries.eachItem(site, [&](const db::Content& item) {
        appendLine(sink.lines(), item);
        progress.item();
        return sink.write();
      });
      if (!items) return items;
      Status versions = queries.eachVersion(site, [&](const db::TransferVersion& version) {
        appendLine(sink.lines(), version);
        progress.version();
        return sink.write();
      });
      if (!versions) return versions;
      appendLine(sink.lines(), ExportEnd{progress.items(), progress.versions()});
      return sink.write(true);
    });
  });
  if (!exported) return exported.error().wrap("export failed");
  return Printed{{}, "Exported " + progress.summary() + ".\n"};
}

}  // namespace corvane::admin

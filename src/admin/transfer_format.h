// The format of corvane-admin's export, which its import reads (docs/export-format.md): JSON
// Lines, one object a line, each naming its kind first. A header (the format's name and version,
// and the site when the export is of one), then every item by site and id, then every version by
// id, then an end line with the counts, by which a cut-short input is known.
//
// Texts are written as the store holds them, but JSON holds only UTF-8: a byte that is not part
// of valid UTF-8 is written as the character U+FFFD (the server's answers show it so too). It is
// written as the character's bytes rather than the escape \ufffd, which the answers use, because a
// store that imports the export then holds those bytes and its own export writes them as they are:
// with the escape, the first export of a store holding such bytes would differ from every later
// one. A NUL byte is written as \u0000 and read back as one.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "db/models.h"
#include "db/transfer.h"

namespace corvane::admin {

inline constexpr std::string_view kFormatName = "corvane-export";
// Raised when a change of the lines would make an older import misread them.
inline constexpr std::int64_t kFormatVersion = 1;

struct ExportHeader {
  std::optional<std::string> site;  // none: the whole store
};

struct ExportEnd {
  std::int64_t items = 0;
  std::int64_t versions = 0;
};

using ExportLine = std::variant<ExportHeader, db::Content, db::TransferVersion, ExportEnd>;

// Appends the line of each kind, with its newline, to out.
void appendLine(std::string& out, const ExportHeader& header);
void appendLine(std::string& out, const db::Content& item);
void appendLine(std::string& out, const db::TransferVersion& version);
void appendLine(std::string& out, const ExportEnd& end);

// The line `text` (without its newline) as read, or what is wrong with it.
Result<ExportLine, std::string> readLine(std::string_view text);

}  // namespace corvane::admin

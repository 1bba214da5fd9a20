// Reads the database location text (the -db value) into the settings with which every connection
// of the pool is opened: the file name handed to the engine and the per-connection settings, which
// options after a "?" may change.
//
// Thread safety: pure functions over values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::db::sqlite {

inline constexpr int kDefaultBusyTimeoutMs = 5000;
inline constexpr std::string_view kDefaultLockingMode = "NORMAL";
inline constexpr std::string_view kDefaultSynchronous = "NORMAL";

class WalCheckpointer;

struct OpenSettings {
  // Handed to sqlite3_open_v2 unchanged: the text before the first "?", or for a "file:" URI the
  // whole location, query included.
  std::string fileName;
  int busyTimeoutMs = kDefaultBusyTimeoutMs;
  std::string lockingMode{kDefaultLockingMode};  // NORMAL or EXCLUSIVE
  std::string synchronous{kDefaultSynchronous};  // OFF, NORMAL, FULL or EXTRA
  std::string journalMode;                       // empty: the engine's default stays
  // The first option after a plain file name that is not this layer's: the engine reads a query
  // only in a "file:" URI, so it would go unread.
  std::optional<std::string> unreadOption = std::nullopt;
  // Where commits in WAL mode report the log's length, set by the pool; null: the engine's own
  // checkpoints, inside the commits.
  WalCheckpointer* checkpointer = nullptr;
};

// Parses location. With no "?", or a "?" as its first character, the whole text is the file name.
// Otherwise the text after the first "?" holds options in URL query form; those whose name starts
// with "_" are this layer's: _journal_mode, _busy_timeout, _synchronous and _locking_mode. An
// unknown "_" option, a bad value or a malformed query gives an error that names the problem; the
// values in the result are checked, so they may be written into PRAGMA texts.
Result<OpenSettings> parseLocation(std::string_view location);

// Refuses parsed settings that the engine would not serve as their location reads: a location
// that begins with "?" (the options would become the file's name), an option that would go unread
// (unreadOption), and journal mode OFF, under which the engine cannot roll back to a savepoint, so
// that a write refused after its first statement would keep what that statement stored. The pool
// asks before it opens anything.
Status checkUsable(const OpenSettings& settings);

}  // namespace corvane::db::sqlite

// The prepared statements of one connection, kept for reuse and keyed by their text. The cache is
// bounded: at most tuning::kStatementCacheCapacity statements, the least recently used going first,
// and no statement whose text is longer than tuning::kMaxCachedStatementText (the bulk read builds
// one text per number of ids, so an unbounded cache would grow with every new count).
//
// Thread safety: none; it belongs to one connection, used by one thread at a time.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/tuning.h"
#include "db/sqlite/statement.h"

namespace corvane::db::sqlite {

// A small list-and-map LRU of our own: no Debian C++ library offers a bounded cache of move-only
// values.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // Whether a statement with this text would be kept, so it is worth preparing as persistent.
  static bool keeps(std::string_view text) {
    return text.size() <= tuning::kMaxCachedStatementText;
  }

  // Removes and returns the statement prepared from text, if one is kept. The caller owns it
  // until it gives it back with put().
  std::optional<Statement> take(std::string_view text);

  // Keeps statement (already reset) for reuse, unless its text is too long or a statement of the
  // same text is already kept; what is not kept is finalized.
  void put(Statement statement);

 private:
  std::list<Statement> entries_;  // most recently used first
  // Keyed by views of the entries' own texts, which stay put while their entry lives.
  std::unordered_map<std::string_view, std::list<Statement>::iterator> index_;
};

}  // namespace corvane::db::sqlite

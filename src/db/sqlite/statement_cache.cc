/*
 * Moves statements out to their user and back: take() removes the entry altogether, and put()
 * returns it at the front, so the list runs from the latest returned to the one unused longest.
 */
#include "db/sqlite/statement_cache.h"

#include <utility>

namespace corvane::db::sqlite {

std::optional<Statement> StatementCache::take(std::string_view text) {
  const auto found = index_.find(text);
  if (found == index_.end()) return std::nullopt;
  const auto entry = found->second;
  index_.erase(found);  // before the entry, whose text the key views
  std::optional<Statement> statement(std::move(*entry));
  entries_.erase(entry);
  return statement;
}

void StatementCache::put(Statement statement) {
  if (!keeps(statement.text()) || index_.contains(statement.text())) return;
  entries_.push_front(std::move(statement));
  // The key must view the text inside the list entry, since the parameter has been moved from.
  index_.emplace(entries_.front().text(), entries_.begin());
  if (entries_.size() > tuning::kStatementCacheCapacity) {
    // The index entry goes first, because its key views text that pop_back() destroys.
    index_.erase(entries_.back().text());
    entries_.pop_back();
  }
}

}  // namespace corvane::db::sqlite

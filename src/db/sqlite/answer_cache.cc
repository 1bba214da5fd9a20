/*
 * Keeps rendered answers in a map and decides from the file's version whether they may still be
 * given out. A reader calls find(), produces the answer itself on a miss and hands the ticket back
 * to keep(), which drops the answer if the state has moved on. The writer goes through
 * beginWrite(), changes(), commitStarts() and committed(); a Write destroyed before the last of
 * these ends as a failed commit. The map and its bookkeeping are guarded by mu_, and generation_
 * makes tickets from before a change useless.
 */
#include "db/sqlite/answer_cache.h"

#include <utility>

#include "base/per_thread.h"

#include "db/sqlite/change_counter.h"
#include "db/sqlite/connection.h"
#include "db/sqlite/wal_index.h"

namespace corvane::db::sqlite {
namespace {

struct FindCounts {
  OwnCounter hits;
  OwnCounter misses;
};
using Finds = PerThread<FindCounts>;

// Length-prefixed, so that no pair of site and id can spell another's key.
std::string keyOf(char kind, std::string_view siteId, std::string_view id) {
  // Site "a" with id "bc" gives "i1:abc", site "ab" with id "c" gives "i2:abc".
  std::string key(1, kind);
  key.append(std::to_string(siteId.size())).push_back(':');
  key.append(siteId).append(id);
  return key;
}

}  // namespace

std::unique_ptr<AnswerCache> AnswerCache::open(const Connection& connection, std::size_t budget) {
  if (connection.inMemory()) return nullptr;
  std::unique_ptr<FileVersion> version;
  if (connection.readersMeetCommits()) {
    Result<ChangeCounter> counter = ChangeCounter::open(connection.fileName());
    if (!counter) return nullptr;
    version = std::make_unique<ChangeCounter>(std::move(*counter));
  } else {
    Result<std::unique_ptr<WalIndex>> index = WalIndex::open(connection.fileName());
    if (!index) return nullptr;
    version = std::move(*index);
  }
  return std::unique_ptr<AnswerCache>(new AnswerCache(std::move(version), budget));
}

std::string AnswerCache::itemKey(const ContentKey& item) {
  return keyOf('i', item.SiteID, item.ID);
}

std::string AnswerCache::siteKey(std::string_view siteId) { return keyOf('s', siteId, {}); }

std::uint64_t AnswerCache::readCounter() const {
  // A version that cannot be read becomes kUnknown, which holds() refuses, so the failure turns
  // into a miss.
  std::optional<std::uint64_t> counter = version_->read();
  return counter ? *counter : kUnknown;
}

AnswerCache::Found AnswerCache::find(const std::string& key) {
  // Read before the caller produces its answer: a counter read later could label an older answer
  // with a newer state.
  const std::uint64_t counter = readCounter();
  {
    ReaderLock lock(mu_);
    if (holds(counter)) {
      // The answers of pending items were forgotten when the commit started, and none is kept.
      Found found{nullptr, {}, {generation_, counter}};
      if (auto kept = answers_.find(key); kept != answers_.end()) {
        found.answer = kept->second.answer;
        found.tag = kept->second.tag;
        Finds::mine().hits.add();
      } else {
        Finds::mine().misses.add();
      }
      return found;
    }
    // No version to be told, and nothing left to forget.
    if (counter == kUnknown && known_ == kUnknown && answers_.empty()) {
      Finds::mine().misses.add();
      return Found{nullptr, {}, {0, kUnknown}};
    }
  }
  // Takes mu_ exclusively, so the shared lock above has to be released first.
  adopt();
  Finds::mine().misses.add();
  ReaderLock lock(mu_);
  return Found{nullptr, {}, {generation_, counter}};
}

AnswerCache::Stats AnswerCache::stats() const {
  Stats stats;
  Finds::forEach([&stats](const FindCounts& counts) {
    stats.hits += counts.hits.value();
    stats.misses += counts.misses.value();
  });
  ReaderLock lock(mu_);
  stats.bytes = bytes_;
  return stats;
}

void AnswerCache::keep(const std::string& key, const Ticket& ticket, Answer answer,
                       const EntityTag& tag) {
  if (!answer || ticket.counter == kUnknown) return;
  const std::size_t size = key.size() + answer->text().size();
  // Equal counters before and after the answer was produced mean that no commit landed in between.
  if (size > budget_ || readCounter() != ticket.counter) return;
  WriterLock lock(mu_);
  // A ticket issued while a commit runs carries the current generation, so the changed keys need
  // the check of pending_ as well.
  if (ticket.generation != generation_ || !holds(ticket.counter) || pending_.contains(key)) return;
  // Nothing is evicted singly: with a budget of 100 and 90 bytes kept, an answer of 20 empties the
  // map and leaves 20.
  if (bytes_ + size > budget_) forgetAll();
  // Two readers may have missed the same key; without this, emplace would keep the old answer and
  // its size would be counted twice.
  forget(key);
  answers_.emplace(key, Kept{std::move(answer), tag});
  bytes_ += size;
}

void AnswerCache::adopt() {
  WriterLock lock(mu_);
  // The writer's own commit moves the counter on; its bookkeeping follows.
  if (writing_ || closed_) return;
  // Read again under the lock, since the counter the reader saw may be older than the one another
  // reader has adopted.
  const std::uint64_t now = readCounter();
  if (now == known_) return;  // another reader has caught up already
  forgetAll();
  known_ = now;
}

void AnswerCache::forgetAll() {
  answers_.clear();
  bytes_ = 0;
  ++generation_;
}

void AnswerCache::forget(const std::string& key) {
  if (auto kept = answers_.find(key); kept != answers_.end()) {
    bytes_ -= key.size() + kept->second.answer->text().size();
    answers_.erase(kept);
  }
}

AnswerCache::Write AnswerCache::beginWrite() {
  // The write lock is held, so the counter stays as it is until this transaction commits.
  const std::uint64_t before = readCounter();
  WriterLock lock(mu_);
  // The Write returned has no cache, so its calls do nothing.
  if (closed_) return Write();
  writing_ = true;
  noteVersion(before);
  if (before == kUnknown || before != known_) {
    // Somebody else committed since the answers were read.
    forgetAll();
    known_ = before;
  }
  return Write(this, before);
}

void AnswerCache::commitStarts(Write& write) {
  WriterLock lock(mu_);
  // Without a full list of keys no answer can be spared. With known_ unknown, finds miss and
  // keep() refuses until writeEnded() sets it again.
  if (write.anything_ || write.before_ == kUnknown) {
    forgetAll();
    known_ = kUnknown;
    return;
  }
  for (const std::string& key : write.changed_) {
    forget(key);
    pending_.insert(key);
  }
  ++generation_;
  // A commit that changed no row leaves the version alone, so only the old counter holds then.
  committing_ = write.changedRows_;
}

void AnswerCache::writeEnded(Write& write, bool committed) {
  const std::uint64_t after = committed ? readCounter() : kUnknown;
  // Another process's commit slipping in before the read of `after` fails this test, as does a
  // failed commit whose starting counter was known.
  const bool expected = write.changedRows_ ? version_->oneCommitAfter(write.before_, after)
                                           : after == write.before_;
  WriterLock lock(mu_);
  if (expected) {
    // Set directly, not through noteVersion(), so that this process's own commit is not counted as
    // somebody else's.
    explained_ = after;
  } else {
    noteVersion(committed ? after : readCounter());
  }
  if (!closed_ && after != kUnknown && write.before_ != kUnknown && expected) {
    known_ = after;
  } else {
    // A failed commit, or a commit of somebody else's in between: nothing kept is sure to hold.
    forgetAll();
    known_ = kUnknown;
  }
  committing_ = false;
  pending_.clear();
  ++generation_;
  writing_ = false;
}

void AnswerCache::noteVersion(std::uint64_t now) {
  // Counts moves seen, not commits: going from 5 to 8 between two looks adds one. An unknown
  // version on either side adds none.
  if (explained_ != kUnknown && now != kUnknown && now != explained_) ++othersCommits_;
  explained_ = now;
}

std::uint64_t AnswerCache::othersCommits() {
  WriterLock lock(mu_);
  // The writer's own commit moves the version on; its bookkeeping follows.
  if (!writing_ && !closed_) noteVersion(readCounter());
  return othersCommits_;
}

void AnswerCache::close() {
  WriterLock lock(mu_);
  closed_ = true;
  forgetAll();
  // It stays unknown, because adopt(), beginWrite() and writeEnded() check closed_ before they
  // would set it.
  known_ = kUnknown;
}

// The source loses its cache pointer, so its destructor does not end the write that has moved
// here.
AnswerCache::Write::Write(Write&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)),
      before_(other.before_),
      changedRows_(other.changedRows_),
      anything_(other.anything_),
      changed_(std::move(other.changed_)) {}

AnswerCache::Write::~Write() {
  if (cache_ != nullptr) cache_->writeEnded(*this, false);
}

void AnswerCache::Write::changes(const ContentKey& item) {
  if (cache_ == nullptr) return;
  changed_.push_back(itemKey(item));
  changed_.push_back(siteKey(item.SiteID));
}

void AnswerCache::Write::commitStarts(bool changedRows) {
  if (cache_ == nullptr) return;
  changedRows_ = changedRows;
  cache_->commitStarts(*this);
}

void AnswerCache::Write::committed() {
  if (cache_ == nullptr) return;
  // The pointer is cleared first, so the destructor does not report the same write again as
  // failed.
  std::exchange(cache_, nullptr)->writeEnded(*this, true);
}

}  // namespace corvane::db::sqlite

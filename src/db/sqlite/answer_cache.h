// Answers of this process's reads of items and sites, kept for reuse while the file has not
// changed under them. Most of the cost of a read lies in the engine's read transaction (the
// file's shared lock taken and given back, its header read, the per-file mutex), more than in
// the lookup itself; a kept answer costs one read of the file's version instead
// (db/sqlite/file_version.h: outside WAL mode its change counter, in WAL mode its wal-index).
//
// Which answers still hold: every commit that changes the file moves its version on, whoever made
// it, so a version other than the one the answers were read at (the "counter" below) means that
// something may have changed and every answer is forgotten. The one exception is this process's
// own writer: while it holds the engine's write lock nobody else can commit, so it knows that the
// version its commit leaves is one commit after the one it found, and forgets only the answers of
// the items it changes (the item's own and its site's). Those stay unanswerable from here from just before its
// COMMIT until its bookkeeping after it, so no reader can keep what the commit replaces.
//
// An answer is kept only when the counter read before it was produced is still the one in
// effect, and nothing was forgotten in between; so an answer produced from a state that a
// commit replaced meanwhile is never kept.
//
// Thread safety: every member may be called from any thread. There is one writer: the Write of
// one transaction ends before the next one begins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "base/tuning.h"
#include "db/entity_tag.h"
#include "db/models.h"
#include "db/store.h"
#include "db/sqlite/file_version.h"

namespace corvane::db::sqlite {

class Connection;

class AnswerCache {
 public:
  // A cache over connection's file, or null when its changes cannot be watched this way: a
  // store in memory, a file that cannot be opened again for reading, or one in WAL mode whose
  // index is not in shared memory.
  static std::unique_ptr<AnswerCache> open(const Connection& connection,
                                           std::size_t budget = tuning::kAnswerCacheBudget);

  AnswerCache(const AnswerCache&) = delete;
  AnswerCache& operator=(const AnswerCache&) = delete;

  using Answer = RenderedBody::Shared;

  // The keys of an item's answer and of a site's list.
  static std::string itemKey(const ContentKey& item);
  static std::string siteKey(std::string_view siteId);

  // What find() saw, for keep() to tell whether the state it looked at still stands.
  struct Ticket {
    std::uint64_t generation = 0;
    std::uint64_t counter = 0;
  };
  struct Found {
    Answer answer;  // null when none is kept
    EntityTag tag;  // the one kept with the answer
    Ticket ticket;
  };
  Found find(const std::string& key) CORVANE_EXCLUDES(mu_);

  // Keeps answer, with its tag, under key, unless the state that find() saw has changed since.
  void keep(const std::string& key, const Ticket& ticket, Answer answer, const EntityTag& tag = {})
      CORVANE_EXCLUDES(mu_);

  // The writer's side of one write transaction, from the moment the transaction holds the
  // engine's write lock until its commit has ended. Until committed() is called, its end counts
  // as a failed commit, after which nothing kept is trusted.
  class Write {
   public:
    Write() = default;  // a write that no cache watches
    Write(Write&& other) noexcept;
    Write& operator=(Write&&) = delete;
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;
    ~Write();

    // The transaction changes item; without a key, it may change anything.
    void changes(const ContentKey& item);
    void changesAnything() { anything_ = true; }
    // Right before COMMIT: changedRows tells whether a statement of the transaction changed a row
    // (and so whether its commit increments the counter).
    void commitStarts(bool changedRows);
    // Right after a COMMIT that succeeded.
    void committed();

   private:
    friend class AnswerCache;
    Write(AnswerCache* cache, std::uint64_t before) : cache_(cache), before_(before) {}

    AnswerCache* cache_ = nullptr;
    std::uint64_t before_ = 0;  // the counter when the write lock was taken
    bool changedRows_ = false;
    bool anything_ = false;
    std::vector<std::string> changed_;
  };

  // Called once the transaction holds the engine's write lock.
  Write beginWrite() CORVANE_EXCLUDES(mu_);

  // Forgets every answer and keeps none from now on, as the store closes.
  void close() CORVANE_EXCLUDES(mu_);

  // How many times the file's version was found moved by commits that this process's writer did
  // not make (another process wrote the file), counting from the first call; each call looks at
  // the version once more, unless the writer is inside a transaction.
  std::uint64_t othersCommits() CORVANE_EXCLUDES(mu_);

  // For GET /metrics: the finds that were given a kept answer and those that were not, counted
  // by each finding thread apart (of every cache of the process), and the bytes kept now.
  struct Stats {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::size_t bytes = 0;
  };
  Stats stats() const CORVANE_EXCLUDES(mu_);

 private:
  // No counter: the file is not known to be in a state the answers were read at.
  static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};

  AnswerCache(std::unique_ptr<FileVersion> version, std::size_t budget)
      : version_(std::move(version)), budget_(budget) {}

  std::uint64_t readCounter() const;
  bool holds(std::uint64_t counter) const CORVANE_REQUIRES_SHARED(mu_) {
    return counter != kUnknown &&
           (counter == known_ || (committing_ && version_->oneCommitAfter(known_, counter)));
  }
  // Starts over from the counter the file holds now, unless the writer is inside a transaction.
  void adopt() CORVANE_EXCLUDES(mu_);
  void forgetAll() CORVANE_REQUIRES(mu_);
  void forget(const std::string& key) CORVANE_REQUIRES(mu_);
  void commitStarts(Write& write) CORVANE_EXCLUDES(mu_);
  // Counts a move of the version from explained_ to `now` that nothing explains.
  void noteVersion(std::uint64_t now) CORVANE_REQUIRES(mu_);
  void writeEnded(Write& write, bool committed) CORVANE_EXCLUDES(mu_);

  const std::unique_ptr<const FileVersion> version_;
  const std::size_t budget_;
  mutable SharedMutex mu_;
  struct Kept {
    Answer answer;
    EntityTag tag;
  };
  std::unordered_map<std::string, Kept> answers_ CORVANE_GUARDED_BY(mu_);
  std::size_t bytes_ CORVANE_GUARDED_BY(mu_) = 0;
  // The counter of the state the kept answers were read at.
  std::uint64_t known_ CORVANE_GUARDED_BY(mu_) = kUnknown;
  // While the writer's commit runs: the counters one commit after known_ hold too, except for
  // the answers of pending_, which do not
  // hold in that state.
  bool committing_ CORVANE_GUARDED_BY(mu_) = false;
  std::unordered_set<std::string> pending_ CORVANE_GUARDED_BY(mu_);
  // Counts every change of what is kept or trusted, so that keep() sees one since find().
  std::uint64_t generation_ CORVANE_GUARDED_BY(mu_) = 0;
  bool writing_ CORVANE_GUARDED_BY(mu_) = false;
  // For othersCommits(): the version last seen that this process's commits explain, and the
  // moves seen that they do not.
  std::uint64_t explained_ CORVANE_GUARDED_BY(mu_) = kUnknown;
  std::uint64_t othersCommits_ CORVANE_GUARDED_BY(mu_) = 0;
  bool closed_ CORVANE_GUARDED_BY(mu_) = false;
};

}  // namespace corvane::db::sqlite

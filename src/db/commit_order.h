// The order in which a store whose writers commit on threads of their own (PostgreSQL) hands
// their changes to its commit hook: that in which the commits began. A writer takes its place
// just before its COMMIT and hands in its change (or nothing, when the commit failed) after it;
// each change is heard once every place before it was handed in, on the thread that handed in
// the last of them.
//
// It is the order of the commits wherever that order can be seen: a writer of an item that
// another is writing waits for the other's row lock, so it takes its place only after the other
// commit has ended, and so after the other's place. Taken after their COMMIT instead, two
// writers of one item could be heard in the opposite order of their commits.
//
// Thread safety: any number of threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "base/mutex.h"
#include "db/store.h"

namespace corvane::db {

class CommitOrder {
 public:
  // The writer's place; it must hand in() the place whatever becomes of its commit.
  std::uint64_t take() CORVANE_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return taken_++;
  }

  // The change committed at `place` (nullopt for a commit that failed), heard by `hook` in its
  // place: now, with the changes after it that were waiting for it, or by a later call.
  void handIn(std::uint64_t place, std::optional<Change> change, const CommitHook& hook)
      CORVANE_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (place != due_) {
      waiting_.emplace(place, std::move(change));
      return;
    }
    if (change) hook(*change);
    ++due_;
    for (auto next = waiting_.begin(); next != waiting_.end() && next->first == due_;
         next = waiting_.erase(next)) {
      if (next->second) hook(*next->second);
      ++due_;
    }
  }

 private:
  Mutex mutex_;
  std::uint64_t taken_ CORVANE_GUARDED_BY(mutex_) = 0;
  std::uint64_t due_ CORVANE_GUARDED_BY(mutex_) = 0;  // the next place to be heard
  std::map<std::uint64_t, std::optional<Change>> waiting_ CORVANE_GUARDED_BY(mutex_);
};

}  // namespace corvane::db

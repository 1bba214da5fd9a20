/*
 * Orders one process's readers and commits with a writer-first rwlock, beside a per-thread list of
 * read holds that lets a thread enter again without touching the lock. Entering yields a Hold
 * whose end() undoes it, and ending a commit's hold also records when the gate opened and how long
 * it was closed. yieldToReaders() uses those times, and the flag set by a reader that found the
 * gate closed, to delay the next commit.
 */
#include "db/sqlite/commit_gate.h"

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::db::sqlite {
namespace {

// The read holds of this thread, per gate; a handful at most.
struct ReadHolds {
  // An entry exists only while its count is above zero, so finding one means this thread holds the
  // gate.
  const CommitGate* gate;
  std::size_t count;
};
thread_local std::vector<ReadHolds> readHoldsOfThisThread;

ReadHolds* readHoldsOf(const CommitGate& gate) {
  auto found = std::find_if(readHoldsOfThisThread.begin(), readHoldsOfThisThread.end(),
                            [&](const ReadHolds& holds) { return holds.gate == &gate; });
  // The pointer goes stale once the vector grows or shrinks, so use it before either.
  return found == readHoldsOfThisThread.end() ? nullptr : &*found;
}

timespec monotonicDeadline(std::chrono::milliseconds patience) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Summing in nanoseconds carries into the seconds: 10.9 s plus 200 ms becomes 11 s and
  // 100,000,000 ns, which keeps tv_nsec below a billion as the lock call requires.
  const auto deadline = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) + patience;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline);
  return timespec{static_cast<time_t>(seconds.count()),
                  static_cast<long>(std::chrono::nanoseconds(deadline - seconds).count())};
}

}  // namespace

CommitGate::CommitGate() {
  // glibc's rwlock lets readers pass a waiting writer unless told otherwise, and readers that
  // never stop coming would hold a commit off for good. The writer-first kind deadlocks a thread
  // that reads twice while a writer waits, which the per-thread count above rules out.
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
}

CommitGate::~CommitGate() { pthread_rwlock_destroy(&lock_); }

CommitGate::Hold CommitGate::enterToRead() {
  if (ReadHolds* holds = readHoldsOf(*this)) {
    ++holds->count;
    return Hold(*this, Side::kRead);
  }
  // The try shows whether this reader has to wait; it fails also while a commit is still waiting
  // for earlier readers to leave.
  if (pthread_rwlock_tryrdlock(&lock_) != 0) {
    readersWaited_.store(true, std::memory_order_relaxed);
    if (pthread_rwlock_rdlock(&lock_) != 0) return Hold();  // the engine's locks still order it
  }
  readHoldsOfThisThread.push_back(ReadHolds{this, 1});
  return Hold(*this, Side::kRead);
}

std::optional<CommitGate::Hold> CommitGate::tryEnterToRead() {
  if (ReadHolds* holds = readHoldsOf(*this)) {
    ++holds->count;
    return Hold(*this, Side::kRead);
  }
  if (pthread_rwlock_tryrdlock(&lock_) != 0) {
    readersWaited_.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  readHoldsOfThisThread.push_back(ReadHolds{this, 1});
  return Hold(*this, Side::kRead);
}

CommitGate::Hold CommitGate::closeForCommit(std::chrono::milliseconds patience) {
  if (readHoldsOf(*this) != nullptr) return Hold();
  const timespec deadline = monotonicDeadline(patience);
  if (pthread_rwlock_clockwrlock(&lock_, CLOCK_MONOTONIC, &deadline) != 0) return Hold();
  return Hold(*this, Side::kCommit, Clock::now());
}

void CommitGate::yieldToReaders(std::chrono::milliseconds atMost) {
  // The exchange clears the flag, so readers that met one closed gate delay one commit, not all
  // later ones.
  if (!readersWaited_.exchange(false, std::memory_order_relaxed)) return;
  const Clock::duration turn =
      std::min<Clock::duration>(lastClosing_.load(std::memory_order_relaxed), atMost);
  // If the gate was closed for 30 ms and opened 10 ms ago, this sleeps 20 ms more; once the turn
  // is over it returns at once.
  std::this_thread::sleep_until(openedAt_.load(std::memory_order_relaxed) + turn);
}

CommitGate::Hold::Hold(Hold&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)),
      side_(std::exchange(other.side_, Side::kNone)),
      closedAt_(other.closedAt_) {}

CommitGate::Hold& CommitGate::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    end();
    gate_ = std::exchange(other.gate_, nullptr);
    side_ = std::exchange(other.side_, Side::kNone);
    closedAt_ = other.closedAt_;
  }
  return *this;
}

void CommitGate::Hold::end() noexcept {
  if (side_ == Side::kRead) {
    ReadHolds* holds = readHoldsOf(*gate_);
    if (--holds->count == 0) {
      // Order in the list carries no meaning, so the finished entry is swapped to the back and
      // popped.
      std::swap(*holds, readHoldsOfThisThread.back());
      readHoldsOfThisThread.pop_back();
      pthread_rwlock_unlock(&gate_->lock_);
    }
  } else if (side_ == Side::kCommit) {
    const Clock::time_point now = Clock::now();
    // Stored before the unlock, while no other commit can hold the gate and write its own times.
    gate_->lastClosing_.store(now - closedAt_, std::memory_order_relaxed);
    gate_->openedAt_.store(now, std::memory_order_relaxed);
    pthread_rwlock_unlock(&gate_->lock_);
  }
  gate_ = nullptr;
  side_ = Side::kNone;
}

}  // namespace corvane::db::sqlite

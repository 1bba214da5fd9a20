// The gate between this process's readers and its commits on a store outside WAL mode. There a
// commit holds the file's exclusive lock from its first journal write to its last flush, and a
// reader that meets it gets "busy" and polls in the busy handler, sleeping a step each time; and
// while readers keep coming, the commit itself waits for the file's shared locks to clear. At the
// gate a reader waits on a lock that wakes it the moment the commit has ended, and a commit that
// asks for the gate lets in no new reader while the readers inside finish. A committer that
// comes back at once would keep the readers out nearly all the time, each read waiting through
// several commits, so it first gives them as long as the last commit kept them out.
//
// Only the engine's locks order this process against others; the gate only spares this process's
// own threads the polling against each other.
//
// Thread safety: shared by every thread of the process. A hold is ended on the thread that took
// it, and a thread may hold the gate for reading several times over (nested row sets).
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <optional>

namespace corvane::db::sqlite {

class CommitGate {
  using Clock = std::chrono::steady_clock;

 public:
  CommitGate();
  ~CommitGate();
  CommitGate(const CommitGate&) = delete;
  CommitGate& operator=(const CommitGate&) = delete;

  enum class Side { kNone, kRead, kCommit };

  // The gate held for reading or for a commit until the hold ends; an empty hold holds nothing.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { end(); }

    Side side() const { return side_; }
    void end() noexcept;

   private:
    friend class CommitGate;
    Hold(CommitGate& gate, Side side, Clock::time_point closedAt = {})
        : gate_(&gate), side_(side), closedAt_(closedAt) {}

    CommitGate* gate_ = nullptr;
    Side side_ = Side::kNone;
    Clock::time_point closedAt_{};  // for a commit's hold
  };

  // Waits while a commit holds the gate. A thread that holds it for reading already passes at
  // once: a commit waiting for that thread would otherwise keep it from its own second read. When
  // the lock cannot be had at all, an empty hold: the engine's locks still order the read.
  Hold enterToRead();
  // The same without waiting: nullopt while a commit holds the gate.
  std::optional<Hold> tryEnterToRead();

  // Waits until the readers inside have left, letting no new one in meanwhile, for at most
  // `patience`; then the commit goes on without the gate (an empty hold), the engine's busy
  // handler ordering it as it would without one. A thread that holds the gate for reading gets
  // an empty hold at once, as it would never see itself leave.
  Hold closeForCommit(std::chrono::milliseconds patience);

  // When readers met the gate closed the last time, waits until it has been open again for as
  // long as it was then closed, but no longer than `atMost` (a commit that waited long for
  // another process must not hold up the next one as long). Called before a commit's work is
  // gathered, so that what comes in meanwhile joins it.
  void yieldToReaders(std::chrono::milliseconds atMost);

 private:
  pthread_rwlock_t lock_;
  // Set by a reader that found the gate closed; read and cleared by the next yieldToReaders().
  std::atomic<bool> readersWaited_{false};
  // When the gate last opened after a commit, and for how long it had been closed.
  std::atomic<Clock::time_point> openedAt_{};
  std::atomic<Clock::duration> lastClosing_{};
};

}  // namespace corvane::db::sqlite

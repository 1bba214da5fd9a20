// Counters that threads write without sharing: each thread that counts gets a block of its own,
// made at its first use and written by that thread alone (relaxed atomics, so a plain load and
// store), and a reader sums every block. A block outlives its thread, so that no total ever goes
// back. Used on the request path, where one counter shared by the event loops would move its
// cache line between their cores on every request.
//
// Thread safety: mine() from any thread, for that thread's own block; forEach() from any thread,
// at any time, reading every block as the writers go on.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "base/mutex.h"

namespace corvane {

// A counter of one writer thread: its increment is a plain load and store, no locked instruction.
class OwnCounter {
 public:
  void add(std::uint64_t n = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// The blocks of every thread, one type of Block apiece; Block is default-constructible.
template <class Block>
class PerThread {
 public:
  // The calling thread's block.
  static Block& mine() {
    if (mine_ == nullptr) [[unlikely]]
      return first();
    return *mine_;
  }

  // fn(const Block&) for each thread's block.
  template <class Fn>
  static void forEach(Fn&& fn) {
    blocks().forEach(fn);
  }

 private:
  class Blocks {
   public:
    Block& add() CORVANE_EXCLUDES(mu_) {
      MutexLock lock(mu_);
      return blocks_.emplace_back();
    }
    template <class Fn>
    void forEach(Fn& fn) CORVANE_EXCLUDES(mu_) {
      MutexLock lock(mu_);
      for (const Block& block : blocks_) fn(block);
    }

   private:
    Mutex mu_;
    std::deque<Block> blocks_ CORVANE_GUARDED_BY(mu_);  // a deque never moves what it holds
  };

  static Blocks& blocks() {
    static Blocks all;
    return all;
  }
  // Out of line, so that mine() stays a load and a test wherever it is inlined.
  [[gnu::noinline]] static Block& first() {
    mine_ = &blocks().add();
    return *mine_;
  }

  static inline thread_local Block* mine_ = nullptr;
};

}  // namespace corvane

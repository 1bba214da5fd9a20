// What the requests and answers in flight may hold in all: the bodies being received and the
// answers not yet sent. A connection takes its share before it holds more than kUncountedBytes of
// either; past the bound, a request that needs more is answered 503 "Server busy" while what is
// in flight finishes, instead of the process growing for clients that send slowly or do not read.
// Smaller ones are not counted, so that the common request touches no shared counter; each
// connection's own bounds (http/limits.h) cover them.
//
// Thread safety: a MemoryBudget is shared by every connection; a BudgetShare belongs to one.
#pragma once

#include <atomic>
#include <cstddef>

namespace corvane::http {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t bound) : bound_(bound) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes `bytes` more when they fit, or when nothing is held at all (so that an answer larger
  // than the bound still goes out, alone); false when they do not.
  bool take(std::size_t bytes);
  void giveBack(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t bound_;
  std::atomic<std::size_t> held_{0};
};

// One connection's share of the budget, given back when it ends.
class BudgetShare {
 public:
  explicit BudgetShare(MemoryBudget& budget) : budget_(budget) {}
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare() { hold(0); }

  // Makes the share `bytes` in all; false, with the share as it was, when growing it does not fit.
  bool hold(std::size_t bytes);
  std::size_t bytes() const { return bytes_; }

 private:
  MemoryBudget& budget_;
  std::size_t bytes_ = 0;
};

}  // namespace corvane::http

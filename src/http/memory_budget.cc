/*
 * Counts bytes in one relaxed atomic; a share turns each new total into a difference to take or
 * give back.
 */
#include "http/memory_budget.h"

namespace corvane::http {

bool MemoryBudget::take(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    // Subtracting cannot wrap here: with bound 100 and 70 held, 30 fit, 31 do not.
    if (held != 0 && (held > bound_ || bytes > bound_ - held)) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

bool BudgetShare::hold(std::size_t bytes) {
  if (bytes > bytes_) {
    if (!budget_.take(bytes - bytes_)) return false;
  } else if (bytes < bytes_) {
    budget_.giveBack(bytes_ - bytes);
  }
  bytes_ = bytes;
  return true;
}

}  // namespace corvane::http

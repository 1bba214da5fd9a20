/*
 * Switches a thread between its ordinary code and fibers, on stacks it maps and reuses itself.
 * enter() goes into a fiber and comes back when that fiber ends or parks; begin() and end() run
 * inside it at either end of its life, while park() leaves it midway and stores it in a Parked,
 * from which resume() calls enter() again. The waiting state and the running pointer change hands
 * with each switch, and sanitizer builds are told before and after it. Thread-local variables
 * carry some of this across, so both sides of a switch must be on one thread.
 */
#include "base/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/tuning.h"
#include "base/waiting.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define CORVANE_FIBER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// GCC announces its sanitizers by these macros, Clang through __has_feature above; should both
// apply, repeating an identical definition is allowed.
#define CORVANE_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define CORVANE_FIBER_TSAN 1
#endif

#ifdef CORVANE_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef CORVANE_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace corvane::fiber {
namespace {

namespace context = boost::context;

// The stacks that this thread's ended fibers left, for the next ones; unmapped with the thread.
class KeptStacks {
 public:
  KeptStacks() = default;
  KeptStacks(const KeptStacks&) = delete;
  KeptStacks& operator=(const KeptStacks&) = delete;
  ~KeptStacks() {
    for (context::stack_context& stack : kept_) unmap(stack);
  }

  context::stack_context take() {
    if (!kept_.empty()) {
      // The stack given back last goes out first; it is not cleared, so it still holds what its
      // previous fiber wrote.
      context::stack_context stack = kept_.back();
      kept_.pop_back();
      return stack;
    }
    const std::size_t guard = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t bytes = tuning::kFiberStackBytes + guard;
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) std::abort();  // as an allocation that fails
    // A stack that overflows faults on its guard page instead of writing over another's.
    ::mprotect(memory, guard, PROT_NONE);
    context::stack_context stack;
    stack.size = tuning::kFiberStackBytes;
    // sp is the high end, because the stack grows down towards the guard page. size leaves the
    // guard out, so unmap subtracts both to find the start of the mapping: with a 4096-byte page,
    // sp - size - 4096.
    stack.sp = static_cast<char*>(memory) + bytes;
    return stack;
  }

  void give(const context::stack_context& stack) {
    if (kept_.size() >= tuning::kKeptFiberStacks) return unmap(stack);
    kept_.push_back(stack);
  }

 private:
  static void unmap(const context::stack_context& stack) {
    const std::size_t guard = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    ::munmap(static_cast<char*>(stack.sp) - stack.size - guard, stack.size + guard);
  }

  std::vector<context::stack_context> kept_;
};

thread_local KeptStacks keptStacks;
thread_local detail::Frame* running = nullptr;
// Handed from the side that switches into a fiber to the fiber, at once.
thread_local void* resumerSanitizerFiber = nullptr;
// Left by end() for enter(), which destroys the handle once the thread is off that fiber;
// ThreadSanitizer does not allow destroying the current one.
thread_local void* endedSanitizerFiber = nullptr;

void* currentSanitizerFiber() {
#ifdef CORVANE_FIBER_TSAN
  return __tsan_get_current_fiber();
#else
  return nullptr;
#endif
}

void switchSanitizersTo(void** fakeStack, void* sanitizerFiber, const void* bottom,
                        std::size_t size) {
#ifdef CORVANE_FIBER_ASAN
  __sanitizer_start_switch_fiber(fakeStack, bottom, size);
#else
  (void)fakeStack, (void)bottom, (void)size;
#endif
#ifdef CORVANE_FIBER_TSAN
  __tsan_switch_to_fiber(sanitizerFiber, 0);
#else
  (void)sanitizerFiber;
#endif
}

void switchedSanitizers(void* fakeStack, const void** bottom, std::size_t* size) {
#ifdef CORVANE_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fakeStack, bottom, size);
#else
  (void)fakeStack, (void)bottom, (void)size;
#endif
}

// The running side takes its waiting state and leaves the other's in the frame.
void swapWaiting(detail::Frame& frame) {
  // The same exchange serves both directions. If the caller runs with waiting disallowed, arriving
  // in a new fiber installs the frame's true and stores the caller's false; leaving puts that
  // false back and stores the fiber's own state.
  const waiting::State other =
      waiting::exchangeState(waiting::State{frame.waitingAllowed, frame.gaveUp});
  frame.waitingAllowed = other.allowed;
  frame.gaveUp = other.gaveUp;
}

// Inside the fiber, once switched in: it runs from here on.
void arrived(detail::Frame& frame) {
  // Taken anew on each arrival, since a later resume may come from a different context than the
  // first.
  frame.callerSanitizerFiber = resumerSanitizerFiber;
  running = &frame;
  swapWaiting(frame);
}

void leaving(detail::Frame& frame) {
  swapWaiting(frame);
  running = nullptr;
}

}  // namespace

namespace detail {

context::stack_context PooledStack::allocate() { return keptStacks.take(); }

void PooledStack::deallocate(context::stack_context& stack) noexcept { keptStacks.give(stack); }

void* newSanitizerFiber() {
#ifdef CORVANE_FIBER_TSAN
  return __tsan_create_fiber(0);
#else
  return nullptr;
#endif
}

void enter(context::fiber&& fiber, void* sanitizerFiber, const void* stackBottom,
           std::size_t stackSize) {
  // Must be read before the sanitizers are switched, after which the current fiber is the one
  // being entered.
  resumerSanitizerFiber = currentSanitizerFiber();
  void* fakeStack = nullptr;
  switchSanitizersTo(&fakeStack, sanitizerFiber, stackBottom, stackSize);
  // Comes back empty: the fiber ended, or parked itself into its Parked on the way out.
  context::fiber back = std::move(fiber).resume();
  switchedSanitizers(fakeStack, nullptr, nullptr);
#ifdef CORVANE_FIBER_TSAN
  if (endedSanitizerFiber != nullptr) __tsan_destroy_fiber(endedSanitizerFiber);
#endif
  endedSanitizerFiber = nullptr;
}

void begin(Frame& frame) {
  // A new fiber has no fake stack to restore, hence the null; the call also yields the bounds of
  // the caller's stack, which the switch back needs.
  switchedSanitizers(nullptr, &frame.callerStackBottom, &frame.callerStackSize);
  frame.sanitizerFiber = currentSanitizerFiber();
  arrived(frame);
}

context::fiber end(Frame& frame) {
  leaving(frame);
  endedSanitizerFiber = frame.sanitizerFiber;
  // No fake stack to keep: this fiber's frames go with it.
  switchSanitizersTo(nullptr, frame.callerSanitizerFiber, frame.callerStackBottom,
                     frame.callerStackSize);
  // Returning the caller's handle from the fiber's function is what makes Boost continue there.
  return std::move(frame.caller);
}

}  // namespace detail

void Parked::resume() {
  // Cleared before the switch, not after: the fiber may park into this same Parked before enter()
  // returns, and a later reset would wipe the new frame. The frame itself lies on the parked
  // fiber's stack and stays valid until the fiber runs on.
  detail::Frame* frame = std::exchange(frame_, nullptr);
  detail::enter(std::move(fiber_), frame->sanitizerFiber, frame->stackBottom, frame->stackSize);
}

bool inFiber() { return running != nullptr; }

void park(Parked& into) {
  // Requires a running fiber, as the pointer is null outside one; leaving() then resets it, so the
  // reference is taken first.
  detail::Frame& frame = *running;
  leaving(frame);
  into.frame_ = &frame;
  switchSanitizersTo(&frame.fakeStack, frame.callerSanitizerFiber, frame.callerStackBottom,
                     frame.callerStackSize);
  // The lambda runs on the caller's side once this fiber is suspended, the first moment its handle
  // exists to be stored. The empty fiber it returns is what enter() receives. This call itself
  // returns only on the next resume, with the handle of whoever resumed, which replaces the old
  // caller.
  frame.caller = std::move(frame.caller).resume_with([&into](context::fiber&& parked) {
    into.fiber_ = std::move(parked);
    return context::fiber();
  });
  switchedSanitizers(frame.fakeStack, &frame.callerStackBottom, &frame.callerStackSize);
  arrived(frame);
}

}  // namespace corvane::fiber

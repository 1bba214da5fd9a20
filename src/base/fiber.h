// Fibers: stackful coroutines on one thread, so that synchronous code (a request's handler) can
// stop where it waits for something and let its thread do other work meanwhile. A fiber runs on
// the thread that started it, from start() until it parks; whoever holds the Parked resumes it
// there, later, from outside any fiber. Stacks are kept per thread for reuse (base/tuning.h), so a
// fiber maps no memory once its thread has run as many at once before. Switches are announced to
// the sanitizers, so that builds with them follow each fiber's stack.
//
// A fiber keeps its own base/waiting.h state: a NoWaitScope opened inside it holds only there.
// Other thread-local state is shared with every fiber of the thread, so a fiber must not park
// while it holds a lock or a thread-local in the middle of a change.
//
// Thread safety: everything is the calling thread's; a Parked is resumed on the thread that parked
// it.
#pragma once

#include <boost/context/fiber.hpp>
#include <boost/context/preallocated.hpp>
#include <boost/context/stack_context.hpp>
#include <cstddef>
#include <memory>
#include <utility>

namespace corvane::fiber {

namespace detail {

// What a fiber knows of itself and of the context that last resumed it; it lives on the fiber's
// own stack.
struct Frame {
  boost::context::fiber caller;
  void* sanitizerFiber = nullptr;  // ThreadSanitizer's handle of this fiber
  void* callerSanitizerFiber = nullptr;
  const void* stackBottom = nullptr;  // this fiber's and its caller's, for AddressSanitizer
  std::size_t stackSize = 0;
  const void* callerStackBottom = nullptr;
  std::size_t callerStackSize = 0;
  void* fakeStack = nullptr;
  bool waitingAllowed = true;  // the base/waiting.h state of whichever side is not running
  bool gaveUp = false;
};

// Takes stacks from this thread's kept ones, and keeps them again when their fiber ends.
struct PooledStack {
  boost::context::stack_context allocate();
  void deallocate(boost::context::stack_context& stack) noexcept;
};

// Switches into a fiber that begins or was parked, and comes back when it ends or parks.
void enter(boost::context::fiber&& fiber, void* sanitizerFiber, const void* stackBottom,
           std::size_t stackSize);
// The first steps inside a new fiber, and its last ones.
void begin(Frame& frame);
boost::context::fiber end(Frame& frame);
void* newSanitizerFiber();

}  // namespace detail

// A parked fiber, waiting for resume(). It must be resumed before it is destroyed.
class Parked {
 public:
  Parked() = default;
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

  // Resumes the fiber, from outside any fiber on the thread that parked it; returns when the
  // fiber ends or parks again.
  void resume();

 private:
  friend void park(Parked& into);

  boost::context::fiber fiber_;
  detail::Frame* frame_ = nullptr;
};

// Whether the calling code runs in a fiber.
bool inFiber();

// In a fiber: stops it until into.resume(), returning to whoever started or last resumed it.
void park(Parked& into);

// Runs work() in a new fiber on this thread, from outside any fiber; returns when the fiber ends
// or parks. work must not throw; what it holds is released inside the fiber as it ends.
template <class Work>
void start(Work&& work) {
  detail::PooledStack stacks;
  boost::context::stack_context stack = stacks.allocate();
  const void* bottom = static_cast<const char*>(stack.sp) - stack.size;
  const std::size_t size = stack.size;
  boost::context::fiber fiber(
      std::allocator_arg, boost::context::preallocated(stack.sp, stack.size, stack), stacks,
      [work = std::forward<Work>(work), bottom, size](boost::context::fiber&& caller) mutable {
        detail::Frame frame{.caller = std::move(caller), .stackBottom = bottom, .stackSize = size};
        detail::begin(frame);
        {
          auto running = std::move(work);
          running();
        }
        return detail::end(frame);
      });
  detail::enter(std::move(fiber), detail::newSanitizerFiber(), bottom, size);
}

}  // namespace corvane::fiber

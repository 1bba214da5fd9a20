// Threads that must not wait. An event loop serves every connection it holds, so a request it
// answers must not wait for a lock, a commit or a long piece of work: what would wait there gives
// up at once instead (giveUp()), and the request is answered again on a thread that may wait (the
// blocking pool). What a given-up attempt produced is thrown away unanswered and unlogged.
//
// Thread safety: the state is the calling thread's own.
#pragma once

namespace corvane::waiting {

// While it lives, this thread must not wait; afterwards, whether something gave up meanwhile.
class NoWaitScope {
 public:
  NoWaitScope();
  ~NoWaitScope();
  NoWaitScope(const NoWaitScope&) = delete;
  NoWaitScope& operator=(const NoWaitScope&) = delete;

  bool gaveUp() const;

 private:
  bool outerAllowed_;
  bool outerGaveUp_;
};

// Whether this thread may wait: false inside a NoWaitScope.
bool allowed();

// Records that something on this thread would have had to wait and gave up; the attempt it
// belongs to is repeated where waiting is allowed.
void giveUp();

// Whether the current attempt on this thread gave up.
bool gaveUp();

// The whole state, which each fiber of a thread keeps as its own (base/fiber.h).
struct State {
  bool allowed;
  bool gaveUp;
};
// Sets this thread's state and gives back the one it replaces.
State exchangeState(State state);

}  // namespace corvane::waiting

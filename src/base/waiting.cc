/*
 * Keeps two flags for each thread, which a scope saves when it starts and puts back when it ends,
 * so nested scopes must end innermost first.
 */
#include "base/waiting.h"

namespace corvane::waiting {
namespace {

thread_local bool waitingAllowed = true;
thread_local bool givenUp = false;

}  // namespace

NoWaitScope::NoWaitScope() : outerAllowed_(waitingAllowed), outerGaveUp_(givenUp) {
  waitingAllowed = false;
  givenUp = false;
}

NoWaitScope::~NoWaitScope() {
  waitingAllowed = outerAllowed_;
  // Drops a give-up recorded inside this scope, so gaveUp() must be read before it ends.
  givenUp = outerGaveUp_;
}

bool NoWaitScope::gaveUp() const { return givenUp; }

bool allowed() { return waitingAllowed; }

void giveUp() { givenUp = true; }

bool gaveUp() { return givenUp; }

State exchangeState(State state) {
  const State previous{waitingAllowed, givenUp};
  waitingAllowed = state.allowed;
  givenUp = state.gaveUp;
  return previous;
}

}  // namespace corvane::waiting

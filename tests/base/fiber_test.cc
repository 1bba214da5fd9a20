#include "base/fiber.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/waiting.h"

namespace corvane {
namespace {

// Fibers that park and are resumed in another order than they began run each to its end, in
// steps, on their own stacks: each step sees the fiber's own locals and its own waiting state,
// and the thread outside them keeps its own.
TEST(Fiber, ParkedFibersResumeInAnyOrderWithTheirOwnWaitingState) {
  constexpr int kFibers = 64;  // all parked at once, each on a stack of its own
  std::vector<std::string> steps;
  std::deque<fiber::Parked> parked(kFibers);
  EXPECT_FALSE(fiber::inFiber());
  for (int i = 0; i < kFibers; ++i) {
    fiber::start([&, i] {
      EXPECT_TRUE(fiber::inFiber());
      EXPECT_TRUE(waiting::allowed());  // a new fiber may wait until it says otherwise
      waiting::NoWaitScope noWaiting;
      if (i % 2 == 0) waiting::giveUp();
      const std::string mine = "fiber " + std::to_string(i);  // on this fiber's stack
      fiber::park(parked[i]);
      EXPECT_FALSE(waiting::allowed()) << mine;
      EXPECT_EQ(noWaiting.gaveUp(), i % 2 == 0) << mine;
      steps.push_back(mine);
    });
    EXPECT_FALSE(fiber::inFiber());
    EXPECT_TRUE(waiting::allowed());
    EXPECT_FALSE(waiting::gaveUp());
  }
  for (int i = kFibers - 1; i >= 0; --i) parked[i].resume();
  ASSERT_EQ(steps.size(), std::size_t{kFibers});
  for (int i = 0; i < kFibers; ++i) EXPECT_EQ(steps[i], "fiber " + std::to_string(kFibers - 1 - i));
  EXPECT_TRUE(waiting::allowed());
}

// A fiber that parks inside the thread's own NoWaitScope leaves that scope as it was.
TEST(Fiber, TheThreadsScopeHoldsAcrossAFiber) {
  waiting::NoWaitScope outer;
  fiber::Parked parked;
  fiber::start([&] {
    EXPECT_TRUE(waiting::allowed());
    waiting::giveUp();
    fiber::park(parked);
    EXPECT_TRUE(waiting::gaveUp());
  });
  EXPECT_FALSE(waiting::allowed());
  EXPECT_FALSE(outer.gaveUp());
  parked.resume();
  EXPECT_FALSE(outer.gaveUp());
}

}  // namespace
}  // namespace corvane

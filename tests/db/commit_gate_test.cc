// The gate between readers and commits: a commit keeps new readers out and waits for those
// inside, a thread that reads may read again past a waiting commit, a commit that cannot get in
// goes on without the gate, and readers kept out get their turn before the next commit.
#include "db/sqlite/commit_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <thread>
#include <utility>

namespace corvane::db::sqlite {

void PrintTo(CommitGate::Side side, std::ostream* out) {
  constexpr const char* kNames[] = {"no hold", "read hold", "commit hold"};
  *out << kNames[static_cast<int>(side)];
}

namespace {

using namespace std::chrono_literals;
using Side = CommitGate::Side;

constexpr auto kPatience = std::chrono::milliseconds(10'000);
// How long a thread is given to get past the gate when it should not: long enough that a faulty
// gate would have let it through.
constexpr auto kSettle = 50ms;

// A reader on a thread of its own, which tells whether it has got past the gate.
class Reader {
 public:
  explicit Reader(CommitGate& gate)
      : thread_([this, &gate] { entered_ = gate.enterToRead().side() == Side::kRead; }) {}
  ~Reader() { join(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool entered() const { return entered_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> entered_{false};
  std::thread thread_;  // started last, after the flag it sets
};

// A commit asked for on a thread of its own and given the time to reach the gate. Its hold ends
// with the task.
std::future<Side> commitElsewhere(CommitGate& gate, std::chrono::milliseconds patience = kPatience) {
  auto commit = std::async(std::launch::async,
                           [&gate, patience] { return gate.closeForCommit(patience).side(); });
  std::this_thread::sleep_for(kSettle);
  return commit;
}

TEST(CommitGateTest, ACommitKeepsReadersOutUntilItEnds) {
  CommitGate gate;
  CommitGate::Hold commit = gate.closeForCommit(kPatience);
  ASSERT_EQ(commit.side(), Side::kCommit);

  Reader reader(gate);
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(reader.entered());
  commit.end();
  reader.join();
  EXPECT_TRUE(reader.entered());
}

TEST(CommitGateTest, ACommitWaitsForTheReadersInsideAndLetsNoNewOneIn) {
  CommitGate gate;
  CommitGate::Hold firstRead = gate.enterToRead();
  std::future<Side> commit = commitElsewhere(gate);  // waiting for the read to end

  Reader lateReader(gate);
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(commit.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(lateReader.entered()) << "a new reader passed a waiting commit";

  firstRead.end();
  EXPECT_EQ(commit.get(), Side::kCommit);  // and then lets the late reader in
  lateReader.join();
  EXPECT_TRUE(lateReader.entered());
}

TEST(CommitGateTest, AThreadThatReadsReadsAgainPastAWaitingCommit) {
  CommitGate gate;
  CommitGate::Hold outer = gate.enterToRead();
  std::future<Side> commit = commitElsewhere(gate);

  CommitGate::Hold nested = gate.enterToRead();  // would wait for the commit, which waits for us
  EXPECT_EQ(nested.side(), Side::kRead);
  nested.end();
  EXPECT_EQ(commit.wait_for(kSettle), std::future_status::timeout) << "the outer read still holds";
  outer.end();
  EXPECT_EQ(commit.get(), Side::kCommit);
}

TEST(CommitGateTest, ACommitGoesOnWithoutTheGateWhenItCannotGetIn) {
  CommitGate gate;
  {
    // A thread that holds the gate for reading would never see itself leave.
    CommitGate::Hold read = gate.enterToRead();
    EXPECT_EQ(gate.closeForCommit(kPatience).side(), Side::kNone);
  }
  CommitGate::Hold read = gate.enterToRead();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(commitElsewhere(gate, 100ms).get(), Side::kNone);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  read.end();
  EXPECT_EQ(gate.closeForCommit(kPatience).side(), Side::kCommit) << "an empty hold left the gate shut";
}

TEST(CommitGateTest, ReadersKeptOutGetAsLongBeforeTheNextCommit) {
  constexpr auto kClosed = 200ms;
  constexpr auto kAtMost = 2000ms;
  CommitGate gate;
  {
    CommitGate::Hold commit = gate.closeForCommit(kPatience);
    std::this_thread::sleep_for(kClosed);
  }
  // No reader came while it was closed: the next commit need not wait.
  auto opened = std::chrono::steady_clock::now();
  gate.yieldToReaders(kAtMost);
  EXPECT_LT(std::chrono::steady_clock::now() - opened, kClosed / 2);

  CommitGate::Hold taken = gate.closeForCommit(kPatience);
  CommitGate::Hold commit = std::move(taken);  // a hold keeps when it closed the gate as it moves
  Reader reader(gate);
  std::this_thread::sleep_for(kClosed);
  opened = std::chrono::steady_clock::now();
  commit.end();
  reader.join();
  gate.yieldToReaders(kAtMost);
  const auto turn = std::chrono::steady_clock::now() - opened;
  EXPECT_GE(turn, kClosed);
  EXPECT_LT(turn, kAtMost / 2) << "as long as the gate was closed, not the longest turn";
  // Their turn was given once.
  auto again = std::chrono::steady_clock::now();
  gate.yieldToReaders(kAtMost);
  EXPECT_LT(std::chrono::steady_clock::now() - again, kClosed / 2);
}

TEST(CommitGateTest, TheTurnOfReadersHasABound) {
  CommitGate gate;
  CommitGate::Hold commit = gate.closeForCommit(kPatience);
  Reader reader(gate);
  std::this_thread::sleep_for(500ms);
  const auto opened = std::chrono::steady_clock::now();
  commit.end();
  reader.join();
  gate.yieldToReaders(20ms);
  const auto turn = std::chrono::steady_clock::now() - opened;
  EXPECT_GE(turn, 20ms);
  EXPECT_LT(turn, 250ms);
}

}  // namespace
}  // namespace corvane::db::sqlite

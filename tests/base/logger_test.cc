#include "base/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

// Standard error goes to a file of the test's own while the fixture lives.
class Logger : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "logger_test_XXXXXX";
    const int fd = ::mkstemp(path_.data());
    ASSERT_GE(fd, 0);
    savedStderr_ = ::dup(STDERR_FILENO);
    ASSERT_GE(::dup2(fd, STDERR_FILENO), 0);
    ::close(fd);
  }
  void TearDown() override {
    ::dup2(savedStderr_, STDERR_FILENO);
    ::close(savedStderr_);
    std::remove(path_.c_str());
  }

  // The lines written so far, once there are `count` of them or 10 s have passed.
  std::vector<std::string> awaitLines(std::size_t count) const {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      lines.clear();
      std::ifstream file(path_);
      for (std::string line; std::getline(file, line);) lines.push_back(line);
      if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string path_;
  int savedStderr_ = -1;
};

const std::regex kTimestamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

std::string withoutTimestamp(const std::string& line) {
  EXPECT_TRUE(std::regex_search(line, kTimestamp)) << line;
  return std::regex_replace(line, kTimestamp, "", std::regex_constants::format_first_only);
}

TEST_F(Logger, EachMessageIsOneLineWithItsTimestamp) {
  logLine("plain");
  logLine("ends with its newline\n");
  logLine("");
  const std::vector<std::string> lines = awaitLines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(withoutTimestamp(lines[0]), "plain");
  EXPECT_EQ(withoutTimestamp(lines[1]), "ends with its newline");
  EXPECT_EQ(withoutTimestamp(lines[2]), "");
}

// Many threads logging at once, as the event loops do: every line arrives whole and once, and
// each thread's lines in the order it logged them.
TEST_F(Logger, LinesOfConcurrentThreadsArriveWholeAndInEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesEach; ++i) {
        logLine("writer " + std::to_string(t) + " line " + std::to_string(i));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::vector<std::string> lines = awaitLines(kThreads * kLinesEach);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesEach));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    int writer = -1;
    int number = -1;
    char rest = 0;
    const std::string message = withoutTimestamp(line);
    ASSERT_EQ(std::sscanf(message.c_str(), "writer %d line %d%c", &writer, &number, &rest), 2)
        << line;
    ASSERT_GE(writer, 0);
    ASSERT_LT(writer, kThreads);
    ASSERT_EQ(number, next[writer]) << line;
    ++next[writer];
  }
}

}  // namespace
}  // namespace corvane

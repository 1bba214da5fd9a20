#include "base/local_time.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// The zone is settled once per process, so every case runs in a fresh child that sets TZ before
// its first conversion and sends its text back through a pipe.
std::string runInChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe failed>";
  const pid_t pid = ::fork();
  if (pid < 0) return "<fork failed>";
  if (pid == 0) {
    ::close(fds[0]);
    const std::string text = body();
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t n = ::write(fds[1], data, left);
      if (n <= 0) std::_Exit(2);
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return got;
}

void setZone(const char* tz) {
  if (tz == nullptr) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", tz, 1);
  }
}

// The text for `seconds` in zone `tz`, or "<refused>" when nothing could be written.
std::string convert(std::string& out, std::int64_t seconds) {
  const std::size_t before = out.size();
  if (!appendRfc3339Local(out, seconds)) {
    return out.size() == before ? "<refused>" : "<refused but appended>";
  }
  return out.substr(before);
}

std::string formatInZone(const char* tz, std::int64_t seconds) {
  return runInChild([&] {
    setZone(tz);
    std::string out = "prefix";  // appending must keep what is already there
    std::string text = convert(out, seconds);
    return out.starts_with("prefix") ? text : "<prefix lost>";
  });
}

struct ZoneCase {
  const char* tz;
  std::int64_t seconds;
  const char* expected;  // "<refused>" when the instant cannot be written
};

void expectCases(const std::vector<ZoneCase>& cases) {
  for (const ZoneCase& c : cases) {
    EXPECT_EQ(formatInZone(c.tz, c.seconds), c.expected)
        << "TZ=\"" << c.tz << "\" seconds=" << c.seconds;
  }
}

constexpr std::int64_t kLastSecondOf9999 = 253402300799;  // 9999-12-31T23:59:59Z
constexpr std::int64_t kFirstSecondOfYear0 = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kWinter2024 = 1705320000;           // 2024-01-15T12:00:00Z
constexpr std::int64_t kSummer2024 = 1721044800;           // 2024-07-15T12:00:00Z

// Zones written as POSIX rules need no zone files, so these cases hold on any host.
TEST(LocalTimeTest, RuleZones) {
  const char* london = "GMT0BST,M3.5.0/1,M10.5.0";
  expectCases({
      {"UTC", 0, "1970-01-01T00:00:00Z"},
      {"UTC", 1234567890, "2009-02-13T23:31:30Z"},
      {"UTC", 951782400, "2000-02-29T00:00:00Z"},
      {"", 0, "1970-01-01T00:00:00Z"},
      {"Nowhere/Atlantis", 0, "1970-01-01T00:00:00Z"},
      {"XXX-2", 0, "1970-01-01T02:00:00+02:00"},
      {"XXX5", 0, "1969-12-31T19:00:00-05:00"},
      {"XXX-5:30", 0, "1970-01-01T05:30:00+05:30"},
      {"XXX3:30", 0, "1969-12-31T20:30:00-03:30"},
      {london, kWinter2024, "2024-01-15T12:00:00Z"},
      {london, kSummer2024, "2024-07-15T13:00:00+01:00"},
      {"XXX-23:59", 0, "1970-01-01T23:59:00+23:59"},
      {"XXX23:59", 0, "1969-12-31T00:01:00-23:59"},
      {"XXX-24", 0, "<refused>"},
      {"XXX24", 0, "<refused>"},
      // Sub-minute offsets are cut toward zero; a cut offset of zero is not "-00:00".
      {"XXX-0:00:30", 0, "1970-01-01T00:00:30+00:00"},
      {"XXX0:00:30", 0, "1969-12-31T23:59:30+00:00"},
      {"XXX1:00:45", 0, "1969-12-31T22:59:15-01:00"},
  });
}

TEST(LocalTimeTest, YearsOutsideFourDigitsAreRefused) {
  constexpr std::int64_t twoHours = 7200;
  expectCases({
      {"UTC", kLastSecondOf9999, "9999-12-31T23:59:59Z"},
      {"UTC", kLastSecondOf9999 + 1, "<refused>"},
      {"UTC", kFirstSecondOfYear0, "0000-01-01T00:00:00Z"},
      {"UTC", kFirstSecondOfYear0 - 1, "<refused>"},
      // The local year decides, not the UTC one.
      {"XXX-2", kLastSecondOf9999 - twoHours, "9999-12-31T23:59:59+02:00"},
      {"XXX-2", kLastSecondOf9999 - twoHours + 1, "<refused>"},
      {"XXX2", kFirstSecondOfYear0 + twoHours, "0000-01-01T00:00:00-02:00"},
      {"XXX2", kFirstSecondOfYear0 + twoHours - 1, "<refused>"},
      {"UTC", std::numeric_limits<std::int64_t>::max(), "<refused>"},
      {"UTC", std::numeric_limits<std::int64_t>::min(), "<refused>"},
      // Past the C library's int year: its conversion fails or wraps, and both are refused.
      {"UTC", 67767976233532800, "<refused>"},
  });
}

TEST(LocalTimeTest, NamedZonesFromTheZoneDatabase) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/London")) {
    GTEST_SKIP() << "no zone database on this host";
  }
  expectCases({
      {"Europe/London", kWinter2024, "2024-01-15T12:00:00Z"},
      {"Europe/London", kSummer2024, "2024-07-15T13:00:00+01:00"},
      // Britain kept summer time all year from 1968 to 1971.
      {"Europe/London", 0, "1970-01-01T01:00:00+01:00"},
      {"EET", 0, "1970-01-01T02:00:00+02:00"},
      {"Asia/Kolkata", 0, "1970-01-01T05:30:00+05:30"},
      {"America/New_York", kSummer2024, "2024-07-15T08:00:00-04:00"},
  });
}

TEST(LocalTimeTest, ZoneIsSettledAtFirstUse) {
  const std::string got = runInChild([] {
    std::string out;
    setZone("XXX-2");
    std::string first = convert(out, 0);
    setZone("UTC");
    return first + " " + convert(out, 0);
  });
  EXPECT_EQ(got, "1970-01-01T02:00:00+02:00 1970-01-01T02:00:00+02:00");
}

// Every thread must see what one thread alone sees, for each of many days.
TEST(LocalTimeTest, ManyThreadsAtOnce) {
  const std::string got = runInChild([] {
    setZone("GMT0BST,M3.5.0/1,M10.5.0");
    constexpr int kThreads = 8;
    constexpr int kDays = 2000;
    std::vector<std::string> reference(kDays);
    for (int day = 0; day < kDays; ++day) {
      if (!appendRfc3339Local(reference[day], kWinter2024 + day * 86400)) {
        return std::string("<refused>");
      }
    }
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::string out;
        for (int day = 0; day < kDays; ++day) {
          out.clear();
          if (!appendRfc3339Local(out, kWinter2024 + day * 86400) || out != reference[day]) {
            ++mismatches[t];
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    std::string summary = reference[kDays - 1];
    for (int m : mismatches) summary += " " + std::to_string(m);
    return summary;
  });
  EXPECT_EQ(got, "2029-07-06T13:00:00+01:00 0 0 0 0 0 0 0 0");
}

}  // namespace
}  // namespace corvane

#include "api/event_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::api {
namespace {

using namespace std::chrono_literals;
using Clock = EventLog::Clock;

std::shared_ptr<const Event> eventOf(std::uint64_t sequence, std::string site, std::size_t bytes) {
  return std::make_shared<const Event>(
      Event{sequence, std::move(site), std::make_shared<const std::string>(bytes, 'x')});
}

// The sequences of the held events of `site` after `after`.
std::vector<std::uint64_t> heldAfter(const EventLog& log, std::uint64_t after,
                                     std::string_view site) {
  std::vector<std::uint64_t> held;
  log.forEachAfter(after, site, [&](const Event& event) { held.push_back(event.sequence); });
  return held;
}

// Past its limits the log drops its oldest events: by count only once they are also older
// than the age it keeps, by bytes whatever their age.
TEST(EventLog, HoldsTheLastEventsAndTheRecentOnesWithinItsBytes) {
  struct Case {
    const char* what;
    Clock::duration spacing;  // between appends
    std::size_t bytes;        // of each event
    std::uint64_t firstHeld;  // of the ten appended
  };
  const std::vector<Case> cases = {
      {"recent ones past the count stay", 1ms, 10, 1},
      {"old ones past the count go", 1s, 10, 7},
      {"recent ones past the bytes go", 1ms, 30, 8},
  };
  for (const Case& c : cases) {
    EventLog log("E", {.minEvents = 4, .minAge = 2500ms, .maxBytes = 100});
    Clock::time_point at{};
    for (std::uint64_t i = 1; i <= 10; ++i, at += c.spacing) log.append(eventOf(i, "s", c.bytes), at);
    const std::vector<std::uint64_t> held = heldAfter(log, 0, "s");
    ASSERT_FALSE(held.empty()) << c.what;
    EXPECT_EQ(held.front(), c.firstHeld) << c.what;
    EXPECT_EQ(held.back(), 10u) << c.what;
  }
}

// An id resumes when every event after it is held; anything else is answered with nullopt.
TEST(EventLog, ResumesOnlyAfterAnIdOfItsOwnWhoseFollowersItHolds) {
  EventLog log("123", {.minEvents = 3, .minAge = 500ms, .maxBytes = 1000});
  for (std::uint64_t i = 1; i <= 6; ++i)
    log.append(eventOf(i, i % 2 ? "a" : "b", 1), Clock::time_point{} + i * 1s);
  EXPECT_EQ(log.idOf(5), "123-5");
  EXPECT_EQ(log.last(), 6u);
  struct Case {
    std::string id;
    std::optional<std::uint64_t> resumed;
  };
  const std::vector<Case> cases = {
      {"123-3", 3},   {"123-6", 6},        {"123-2", std::nullopt}, {"123-7", std::nullopt},
      {"124-4", std::nullopt}, {"12-4", std::nullopt}, {"123-", std::nullopt},
      {"123-4x", std::nullopt}, {"123--4", std::nullopt}, {"junk", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(log.resumeAfter(c.id), c.resumed) << c.id;
  EXPECT_EQ(heldAfter(log, 3, "a"), std::vector<std::uint64_t>{5});
  EXPECT_EQ(heldAfter(log, 3, "b"), (std::vector<std::uint64_t>{4, 6}));
  EXPECT_TRUE(heldAfter(log, 6, "b").empty());
}

}  // namespace
}  // namespace corvane::api

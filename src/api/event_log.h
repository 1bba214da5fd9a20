// The events the server holds for streams that come back (GET /api/events with Last-Event-ID):
// every site's events in one sequence, the oldest going first past the log's bounds, and the
// event ids that name a place in it.
//
// An id is "EPOCH-N": N the event's place in the sequence of this run of the process, which only
// grows (a site's events are among them, so a site's ids grow but skip), EPOCH the moment the
// process began it, so that an id of an earlier run is told from one of this run.
//
// Thread safety: none; the owner (api/event_feed.h) guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/stream.h"

namespace corvane::api {

// One event as every stream of its site sends it, built once.
struct Event {
  std::uint64_t sequence = 0;
  std::string siteId;
  http::SharedBytes bytes;  // the lines of the event and the blank line that ends it
};

// The id of the event at `sequence` of the run that began at `epoch`.
std::string eventId(std::string_view epoch, std::uint64_t sequence);

class EventLog {
 public:
  using Clock = std::chrono::steady_clock;

  // What the log holds: the last minEvents events and every one of the last minAge, whichever
  // is more, but never more than maxBytes of them (counted by their bytes).
  struct Limits {
    std::size_t minEvents;
    Clock::duration minAge;
    std::size_t maxBytes;
  };

  EventLog(std::string epoch, Limits limits) : epoch_(std::move(epoch)), limits_(limits) {}

  std::string idOf(std::uint64_t sequence) const { return eventId(epoch_, sequence); }
  // The sequence of the latest event; 0 before the first.
  std::uint64_t last() const { return last_; }

  // Holds `event`, the next in the sequence, appended at `now`; drops what the limits no longer
  // hold.
  void append(std::shared_ptr<const Event> event, Clock::time_point now);

  // Where a stream that sends `lastEventId` resumes: that event's sequence when every event after
  // it is still held; nullopt when it is older than what is held, of an earlier run, or no id of
  // this log at all (the stream then has to be told to reload).
  std::optional<std::uint64_t> resumeAfter(std::string_view lastEventId) const;

  // fn(event) for each held event of `siteId` after `sequence`, in order.
  template <class Fn>
  void forEachAfter(std::uint64_t sequence, std::string_view siteId, Fn&& fn) const {
    if (held_.empty() || sequence >= last_) return;
    const std::uint64_t first = held_.front().event->sequence;
    for (auto it = held_.begin() + static_cast<std::ptrdiff_t>(sequence < first ? 0 : sequence + 1 - first);
         it != held_.end(); ++it) {
      if (it->event->siteId == siteId) fn(*it->event);
    }
  }

 private:
  struct Held {
    std::shared_ptr<const Event> event;
    Clock::time_point at;
  };

  const std::string epoch_;
  const Limits limits_;
  std::deque<Held> held_;
  std::size_t bytes_ = 0;
  std::uint64_t last_ = 0;
  std::uint64_t dropped_ = 0;  // the sequence of the latest event no longer held
};

}  // namespace corvane::api

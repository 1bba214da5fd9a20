/*
 * Trims the queue of held events as new ones arrive and decides whether a returning stream can
 * continue from its id. Appending advances last_, and trimming advances dropped_. Resuming
 * compares the id's number with these two marks, so it never searches the queue.
 */
#include "api/event_log.h"

#include <charconv>

namespace corvane::api {

std::string eventId(std::string_view epoch, std::uint64_t sequence) {
  return std::string(epoch).append("-").append(std::to_string(sequence));
}

void EventLog::append(std::shared_ptr<const Event> event, Clock::time_point now) {
  last_ = event->sequence;
  bytes_ += event->bytes->size();
  held_.push_back({std::move(event), now});
  const auto droppable = [&] {
    if (bytes_ > limits_.maxBytes) return true;
    return held_.size() > limits_.minEvents && now - held_.front().at > limits_.minAge;
  };
  // The byte bound outranks the other two: an event larger than maxBytes is dropped even when just
  // appended.
  while (!held_.empty() && droppable()) {
    bytes_ -= held_.front().event->bytes->size();
    dropped_ = held_.front().event->sequence;
    held_.pop_front();
  }
}

std::optional<std::uint64_t> EventLog::resumeAfter(std::string_view lastEventId) const {
  if (!lastEventId.starts_with(epoch_) || lastEventId.substr(epoch_.size(), 1) != "-")
    return std::nullopt;
  const std::string_view number = lastEventId.substr(epoch_.size() + 1);
  std::uint64_t sequence = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), sequence);
  if (number.empty() || error != std::errc() || end != number.data() + number.size())
    return std::nullopt;
  // With dropped_ at 5, id 5 still resumes because 6 is the next needed, but 4 does not.
  if (sequence < dropped_ || sequence > last_) return std::nullopt;
  return sequence;
}

}  // namespace corvane::api

#include "api/event_feed.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <random>
#include <unordered_map>
#include <utility>

#include "api/conversions.h"
#include "api/entity_tags.h"
#include "api/json_writer.h"
#include "api/records.h"
#include "base/tuning.h"

namespace corvane::api {
namespace {

using Batch = std::vector<std::shared_ptr<const Event>>;

// {"id":…,"site_id":…}: a deleted item's data, and a record's when a time in it cannot be written.
void appendKey(std::string& out, std::string_view id, std::string_view siteId) {
  out.append("{\"id\":");
  appendJsonString(out, id);
  out.append(",\"site_id\":");
  appendJsonString(out, siteId);
  out.push_back('}');
}

// The event's lines: its name, its id, and its data on one line (JSON escapes every line break).
http::SharedBytes eventBytes(std::string_view name, std::string_view id, std::string_view data) {
  std::string text;
  text.reserve(name.size() + id.size() + data.size() + 24);
  text.append("event: ").append(name).append("\nid: ").append(id);
  text.append("\ndata: ").append(data).append("\n\n");
  return std::make_shared<const std::string>(std::move(text));
}

// The event that tells a page to read its site again.
http::SharedBytes resetBytes(std::string_view siteId, std::string_view id) {
  std::string data;
  data.append("{\"site_id\":");
  appendJsonString(data, siteId);
  data.push_back('}');
  return eventBytes("reset", id, data);
}

std::string randomName() {
  std::random_device device;
  const std::uint64_t bits = (std::uint64_t{device()} << 32) | device();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return text;
}

// The epoch of this run's event ids: the microsecond the feed began.
std::string runEpoch() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

}  // namespace

// The streams of one event loop by site, changed and read on that loop alone. While it hands out
// a batch, a stream that ends (its connection may end while it is handed an event) leaves a gap
// that is closed afterwards.
struct EventFeed::LoopStreams {
  explicit LoopStreams(boost::asio::any_io_executor executor) : loop(std::move(executor)) {}

  void add(const std::string& siteId, Subscription* stream) { bySite[siteId].push_back(stream); }
  void remove(const std::string& siteId, Subscription* stream);
  bool empty() const { return bySite.empty(); }
  void deliver(const Batch& batch);
  // Sends every stream of the loop a "reset" event with `id`.
  void resetAll(const std::string& id);
  // Ends a hand-out: drops the streams that ended meanwhile.
  void closeGaps();

  const boost::asio::any_io_executor loop;
  std::unordered_map<std::string, std::vector<Subscription*>> bySite;
  bool delivering = false;
  bool gaps = false;
};

class EventFeed::Subscription final : public http::StreamSource {
 public:
  Subscription(EventFeed& feed, std::string siteId, std::string lastEventId)
      : feed_(feed), siteId_(std::move(siteId)), lastEventId_(std::move(lastEventId)) {}

  void attach(http::StreamOutlet& outlet, boost::asio::any_io_executor loop) override;
  void detach() override;

  void sendReset(const http::SharedBytes& bytes) {
    if (outlet_ != nullptr) outlet_->send(bytes);
  }
  // Sends `event` unless the stream had it already (it was held when the stream attached).
  void deliver(const Event& event) {
    if (outlet_ == nullptr || event.sequence <= after_) return;
    after_ = event.sequence;
    outlet_->send(event.bytes);
  }

 private:
  EventFeed& feed_;
  const std::string siteId_;
  const std::string lastEventId_;
  http::StreamOutlet* outlet_ = nullptr;
  std::shared_ptr<LoopStreams> loop_;
  std::uint64_t after_ = 0;  // the sequence of the last event sent or skipped
};

void EventFeed::LoopStreams::remove(const std::string& siteId, Subscription* stream) {
  auto site = bySite.find(siteId);
  if (site == bySite.end()) return;
  auto it = std::find(site->second.begin(), site->second.end(), stream);
  if (it == site->second.end()) return;
  if (delivering) {
    *it = nullptr;
    gaps = true;
    return;
  }
  site->second.erase(it);
  if (site->second.empty()) bySite.erase(site);
}

void EventFeed::LoopStreams::deliver(const Batch& batch) {
  delivering = true;
  for (const auto& event : batch) {
    auto site = bySite.find(event->siteId);
    if (site == bySite.end()) continue;
    for (Subscription* stream : site->second) {
      if (stream != nullptr) stream->deliver(*event);
    }
  }
  closeGaps();
}

void EventFeed::LoopStreams::resetAll(const std::string& id) {
  delivering = true;
  for (const auto& [siteId, streams] : bySite) {
    const http::SharedBytes bytes = resetBytes(siteId, id);
    for (Subscription* stream : streams) {
      if (stream != nullptr) stream->sendReset(bytes);
    }
  }
  closeGaps();
}

void EventFeed::LoopStreams::closeGaps() {
  delivering = false;
  if (!gaps) return;
  gaps = false;
  for (auto site = bySite.begin(); site != bySite.end();) {
    std::erase(site->second, nullptr);
    site = site->second.empty() ? bySite.erase(site) : std::next(site);
  }
}

void EventFeed::Subscription::attach(http::StreamOutlet& outlet, boost::asio::any_io_executor loop) {
  outlet_ = &outlet;
  std::vector<http::SharedBytes> first;
  {
    MutexLock lock(feed_.mutex_);
    loop_ = feed_.streamsOf(loop);
    loop_->add(siteId_, this);
    // Every batch posted from now on holds only events after the log's last; those posted
    // before, not yet handed out on this loop, are skipped by deliver().
    after_ = feed_.log_.last();
    if (!lastEventId_.empty()) {
      if (auto resumed = feed_.log_.resumeAfter(lastEventId_)) {
        feed_.log_.forEachAfter(*resumed, siteId_,
                                [&](const Event& event) { first.push_back(event.bytes); });
      } else {
        first.push_back(resetBytes(siteId_, feed_.log_.idOf(after_)));
      }
    }
  }
  for (http::SharedBytes& bytes : first) {
    if (outlet_ == nullptr) return;  // dropped already
    outlet_->send(std::move(bytes));
  }
}

void EventFeed::Subscription::detach() {
  if (outlet_ == nullptr) return;
  outlet_ = nullptr;
  MutexLock lock(feed_.mutex_);
  loop_->remove(siteId_, this);
  if (loop_->empty()) std::erase(feed_.loops_, loop_);
  loop_.reset();
}

EventFeed::EventFeed(EventLog::Limits limits)
    : epoch_(runEpoch()), instance_(randomName()), log_(epoch_, limits), thread_([this] { run(); }) {}

EventFeed::~EventFeed() {
  {
    MutexLock lock(queueMutex_);
    stopping_ = true;
    queued_.notifyAll();
  }
  thread_.join();
}

EventLog::Limits EventFeed::defaultLimits() {
  return {.minEvents = tuning::kEventLogMinEvents,
          .minAge = tuning::kEventLogMinAge,
          .maxBytes = tuning::kEventLogMaxBytes};
}

db::CommitHook EventFeed::commitHook() {
  return [this](const db::Change& change) {
    if (!followed_.load()) return;
    MutexLock lock(queueMutex_);
    queue_.push_back(change);
    if (queue_.size() == 1) queued_.notifyOne();
  };
}

void EventFeed::watchOthers(std::function<std::uint64_t()> othersCommits) {
  MutexLock lock(watchMutex_);
  othersCommits_ = std::move(othersCommits);
  if (othersCommits_) othersSeen_ = othersCommits_();
}

void EventFeed::lookForOthers() {
  {
    MutexLock lock(watchMutex_);
    if (!othersCommits_) return;
    const std::uint64_t seen = othersCommits_();
    if (seen == othersSeen_) return;
    othersSeen_ = seen;
  }
  resetAll();
}

void EventFeed::resetAll() {
  MutexLock lock(mutex_);
  const std::string id = log_.idOf(log_.last());
  for (const auto& streams : loops_) {
    boost::asio::post(streams->loop, [streams, id] { streams->resetAll(id); });
  }
}

std::shared_ptr<http::StreamSource> EventFeed::subscribe(std::string siteId,
                                                         std::string lastEventId) {
  followed_.store(true);
  return std::make_shared<Subscription>(*this, std::move(siteId), std::move(lastEventId));
}

std::shared_ptr<EventFeed::LoopStreams> EventFeed::streamsOf(
    const boost::asio::any_io_executor& loop) {
  for (const auto& streams : loops_) {
    if (streams->loop == loop) return streams;
  }
  return loops_.emplace_back(std::make_shared<LoopStreams>(loop));
}

std::shared_ptr<const Event> EventFeed::render(db::Change&& change, std::uint64_t sequence) const {
  std::string data;
  if (change.record) {
    const ContentItem item = convertToAPIContent(std::move(*change.record));
    if (appendJson(data, item)) {
      // The record as the content API answers it, and its ETag as that header gives it.
      data.pop_back();
      data.append(",\"etag\":");
      appendJsonString(data, itemTagOf(item).view());
      data.push_back('}');
    } else {
      data.clear();
    }
  }
  if (data.empty()) appendKey(data, change.ID, change.SiteID);
  auto event = std::make_shared<Event>();
  event->sequence = sequence;
  event->bytes = eventBytes(db::changeKindName(change.kind), eventId(epoch_, sequence), data);
  event->siteId = std::move(change.SiteID);
  return event;
}

void EventFeed::run() {
  std::uint64_t sequence = 0;  // of the last event made; only this thread appends
  std::vector<db::Change> changes;
  for (;;) {
    changes.clear();
    {
      MutexLock lock(queueMutex_);
      if (queue_.empty() && !stopping_) queued_.waitFor(queueMutex_, tuning::kOthersCommitsPoll);
      if (queue_.empty() && stopping_) return;
      changes.swap(queue_);
    }
    lookForOthers();
    if (changes.empty()) continue;
    auto batch = std::make_shared<Batch>();
    batch->reserve(changes.size());
    for (db::Change& change : changes) batch->push_back(render(std::move(change), ++sequence));
    const auto now = EventLog::Clock::now();
    MutexLock lock(mutex_);
    for (const auto& event : *batch) log_.append(event, now);
    for (const auto& streams : loops_) {
      boost::asio::post(streams->loop, [streams, batch] { streams->deliver(*batch); });
    }
  }
}

}  // namespace corvane::api

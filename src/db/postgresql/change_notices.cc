/*
 * Writes and reads the text of change notices and runs the thread that hears them.
 * ChangeListener::run opens a connection, issues LISTEN, then polls and passes each readable
 * notice of another sender to heard_; when the connection breaks, the outer loop opens a new one.
 * The thread checks stopping_ between its waits, which is how the destructor ends it.
 */
#include "db/postgresql/change_notices.h"

#include <poll.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>

#include "base/tuning.h"
#include "db/postgresql/connection.h"

namespace corvane::db::postgresql {
namespace {

// The database refuses a notice of 8000 bytes or more.
constexpr std::size_t kMaxNoticeBytes = 7999;

struct NotifyFree {
  void operator()(PGnotify* notify) const { PQfreemem(notify); }
};

}  // namespace

// The site's length stands before the key because the two ids follow each other with no separator:
// sender a, kind digit 1, site s1 and item x give "a 1 2:s1x". The sender must hold no space,
// since readNotice ends it at the first one.
std::string noticeText(std::string_view sender, ChangeKind kind, const ContentKey& item) {
  std::string text(sender);
  text.append(" ").append(std::to_string(static_cast<int>(kind)));
  std::string key(" ");
  key.append(std::to_string(item.SiteID.size())).append(":").append(item.SiteID).append(item.ID);
  if (text.size() + key.size() <= kMaxNoticeBytes) text.append(key);
  return text;
}

std::optional<Notice> readNotice(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos || space + 2 > text.size()) return std::nullopt;
  Notice notice;
  notice.sender = std::string(text.substr(0, space));
  const int kind = text[space + 1] - '0';
  // The kind is a single digit, and kRolledBack is the highest one accepted; a kind numbered above
  // it would be refused here.
  if (kind < 0 || kind > static_cast<int>(ChangeKind::kRolledBack)) return std::nullopt;
  notice.kind = static_cast<ChangeKind>(kind);
  std::string_view key = text.substr(space + 2);
  if (key.empty()) return notice;
  if (key.front() != ' ') return std::nullopt;
  key.remove_prefix(1);
  std::size_t siteLength = 0;
  const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), siteLength);
  if (error != std::errc() || end == key.data() + key.size() || *end != ':') return std::nullopt;
  key.remove_prefix(static_cast<std::size_t>(end - key.data()) + 1);
  // Must come before the split, as substr throws when its start lies beyond the end.
  if (siteLength > key.size()) return std::nullopt;
  notice.item = ContentKey{.SiteID = key.substr(0, siteLength), .ID = key.substr(siteLength)};
  return notice;
}

ChangeListener::ChangeListener(ConnectSettings settings, std::string self,
                               std::function<void(const Notice&)> heard,
                               std::function<void()> lost)
    : settings_(std::move(settings)),
      self_(std::move(self)),
      heard_(std::move(heard)),
      lost_(std::move(lost)),
      thread_([this] { run(); }) {}

ChangeListener::~ChangeListener() {
  stopping_.store(true);
  thread_.join();
}

bool ChangeListener::waitListening(std::chrono::milliseconds timeout) {
  // One fixed deadline for the whole wait, so that waking early does not extend it.
  const auto until = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mutex_);
  while (!listening_ && std::chrono::steady_clock::now() < until) {
    listened_.waitFor(mutex_, until - std::chrono::steady_clock::now());
  }
  return listening_;
}

void ChangeListener::run() {
  const std::string listen = "LISTEN " + std::string(kChangeChannel);
  auto backoff = tuning::kListenerFirstRetry;
  bool wasLost = false;
  while (!stopping_.load()) {
    Result<std::unique_ptr<Connection>> connection = Connection::open(settings_);
    if (!connection || !(*connection)->exec(listen)) {
      wasLost = true;
      // Waits in steps, so that stopping is not held up by the wait.
      const auto until = std::chrono::steady_clock::now() + backoff;
      while (!stopping_.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(tuning::kListenerWake);
      }
      backoff = std::min(backoff * 2, tuning::kListenerLongestRetry);
      continue;
    }
    backoff = tuning::kListenerFirstRetry;
    {
      MutexLock lock(mutex_);
      listening_ = true;
      listened_.notifyAll();
    }
    // Called only after LISTEN has succeeded, so a change made while lost_ runs is already being
    // heard. A first connection that came up only after failed attempts counts as lost too.
    if (wasLost) lost_();
    wasLost = false;
    PGconn* conn = (*connection)->handle();
    while (!stopping_.load()) {
      pollfd polled{PQsocket(conn), POLLIN, 0};
      const int ready = ::poll(&polled, 1, static_cast<int>(tuning::kListenerWake.count()));
      // An interrupted poll is no sign of a broken connection, so the loop just tries again.
      if (ready < 0) continue;
      if (ready > 0 && PQconsumeInput(conn) == 0) break;
      // Runs after a timeout as well, because notices may already have been read in along with an
      // earlier answer. Each one is freed at the end of its pass, and the item's views with it, so
      // heard_ must copy what it wants to keep.
      while (std::unique_ptr<PGnotify, NotifyFree> notify{PQnotifies(conn)}) {
        std::optional<Notice> notice = readNotice(notify->extra);
        if (notice && notice->sender != self_) heard_(*notice);
      }
      if (PQstatus(conn) == CONNECTION_BAD) break;
    }
    wasLost = !stopping_.load();
  }
}

}  // namespace corvane::db::postgresql

// The changes that the servers over one PostgreSQL database announce to each other: each write
// through a server sends a notice on kChangeChannel inside its own transaction (so the database
// delivers it only once the write commits, in commit order), naming the sending server and the
// item; a ChangeListener of every server hears the others' notices on a connection of its own.
// The notice names the item only: a listener reads the record itself, so no notice runs into the
// database's limit on a notice's size (an item whose key would is announced as "anything").
//
// Thread safety: the functions are pure; a ChangeListener's callbacks run on its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "db/postgresql/location.h"
#include "db/store.h"

namespace corvane::db::postgresql {

inline constexpr std::string_view kChangeChannel = "corvane_changes";

// What a notice says: who sent it, and what changed (no key: anything may have).
struct Notice {
  std::string sender;
  ChangeKind kind = ChangeKind::kUpdated;
  std::optional<ContentKey> item;  // views into the notice's text
};

// The text of the notice of `sender`'s change of `item`: "SENDER KIND SITELENGTH:SITEID", the
// kind as a digit; without the key when it would not fit a notice.
std::string noticeText(std::string_view sender, ChangeKind kind, const ContentKey& item);
// The notice `text` is, or nullopt for a text that is not one; the key views into `text`.
std::optional<Notice> readNotice(std::string_view text);

class ChangeListener {
 public:
  // Listens on a connection opened with `settings` and calls `heard` for each notice of another
  // sender than `self`, in the order the database delivers them, and `lost` once a lost
  // connection is back (what was sent meanwhile was not heard). It reconnects, waiting longer
  // each time, up to a second.
  ChangeListener(ConnectSettings settings, std::string self,
                 std::function<void(const Notice&)> heard, std::function<void()> lost);
  ~ChangeListener();  // stops the thread

  // Waits up to `timeout` until the listener listens; whether it does.
  bool waitListening(std::chrono::milliseconds timeout) CORVANE_EXCLUDES(mutex_);
  ChangeListener(const ChangeListener&) = delete;
  ChangeListener& operator=(const ChangeListener&) = delete;

 private:
  void run();

  const ConnectSettings settings_;
  const std::string self_;
  const std::function<void(const Notice&)> heard_;
  const std::function<void()> lost_;
  std::atomic<bool> stopping_{false};
  Mutex mutex_;
  CondVar listened_;
  bool listening_ CORVANE_GUARDED_BY(mutex_) = false;
  std::thread thread_;  // started last, after every member it uses
};

}  // namespace corvane::db::postgresql

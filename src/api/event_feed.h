// The changes of every site as event streams (GET /api/events): the store's commit hook hands
// each committed change to the feed, whose thread renders it once as a text/event-stream event,
// holds it in the event log (api/event_log.h) and hands it to the streams of its site.
//
// The commit hook only queues a copy of the change: it runs on the committing thread (SQLite's
// writer, before the writers are answered). Until the first stream is asked for it does not even
// that: no client can hold an id of this run before then, so no change needs holding. The feed's thread renders what was queued since it
// last woke, then posts one batch to each event loop that has streams; the loop hands each event
// to the streams of its site there, so an event costs one post per loop, not per stream, and
// its bytes are shared by every stream. A stream that comes back with a Last-Event-ID the log
// still holds gets the events after it, else one "reset" event first; then the live ones. When
// another process writes the store's file (SQLite), every stream gets a "reset" event.
//
// Thread safety: commitHook()'s hook may run on any thread; subscribe() on any; a subscription's
// steps run on its connection's loop. The feed must outlive the store whose hook it is and every
// stream (the server's shutdown ends them all).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/event_log.h"
#include "base/mutex.h"
#include "db/store.h"
#include "http/stream.h"

namespace corvane::api {

class EventFeed {
 public:
  // Starts the feed's thread; `limits` bound the log (tuning.h's by default).
  explicit EventFeed(EventLog::Limits limits = defaultLimits());
  ~EventFeed();  // stops the thread
  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;

  static EventLog::Limits defaultLimits();

  // The hook to give the store (db/store.h), before its first write.
  db::CommitHook commitHook();

  // Polls `othersCommits` (a count that grows when another process has written the store's file)
  // every tuning::kOthersCommitsPoll, and when it has grown sends every stream a "reset" event;
  // an empty function stops the polling, which must happen before what it calls goes away.
  void watchOthers(std::function<std::uint64_t()> othersCommits) CORVANE_EXCLUDES(watchMutex_);

  // A name of this feed, and so of its server, that no other server's feed has: 16 random hex
  // digits.
  const std::string& instance() const { return instance_; }

  // Sends every stream a "reset" event: what changed is not known.
  void resetAll() CORVANE_EXCLUDES(mutex_);

  // The stream of `siteId`'s events from now on, or after `lastEventId` (the request's
  // Last-Event-ID; empty for none), for the answer's connection to attach.
  std::shared_ptr<http::StreamSource> subscribe(std::string siteId, std::string lastEventId);

 private:
  class Subscription;
  struct LoopStreams;

  void run();
  // Tells every stream to reload, if another process wrote since the last look.
  void lookForOthers() CORVANE_EXCLUDES(watchMutex_, mutex_);
  std::shared_ptr<const Event> render(db::Change&& change, std::uint64_t sequence) const;
  std::shared_ptr<LoopStreams> streamsOf(const boost::asio::any_io_executor& loop)
      CORVANE_REQUIRES(mutex_);

  // Whether a stream was ever asked for: until then no client holds an id of this run to come
  // back with, so no change need be held, and the hook costs a write nothing but this load.
  std::atomic<bool> followed_{false};

  // The changes committed and not yet rendered, guarded apart from the rest so that the
  // committing thread never waits for a stream's resume.
  Mutex queueMutex_;
  CondVar queued_;
  std::vector<db::Change> queue_ CORVANE_GUARDED_BY(queueMutex_);
  bool stopping_ CORVANE_GUARDED_BY(queueMutex_) = false;

  const std::string epoch_;  // of this run's event ids
  const std::string instance_;
  Mutex watchMutex_;  // held while othersCommits_ runs, so that it can be taken away
  std::function<std::uint64_t()> othersCommits_ CORVANE_GUARDED_BY(watchMutex_);
  std::uint64_t othersSeen_ CORVANE_GUARDED_BY(watchMutex_) = 0;

  Mutex mutex_;
  EventLog log_ CORVANE_GUARDED_BY(mutex_);
  // The loops with a stream; each loop's set is changed on that loop alone, under mutex_.
  std::vector<std::shared_ptr<LoopStreams>> loops_ CORVANE_GUARDED_BY(mutex_);

  std::thread thread_;  // started last, after every member it uses
};

}  // namespace corvane::api

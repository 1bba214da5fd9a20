#include "base/logger.h"

#include "base/local_time.h"
#include "base/mutex.h"
#include "base/tuning.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace corvane {
namespace {

// The result is ignored: a logger has nowhere to report its own failure.
void writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The queue of logged lines and the thread that writes them, in the order they were logged.
class LogSink {
 public:
  LogSink() : flusher_([this] { flushLoop(); }) {}
  // Writes what is left when the process exits normally.
  ~LogSink() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
      arrived_.notifyOne();
    }
    flusher_.join();
  }
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Queues the line made of the timestamp and the message, with a newline unless it has one.
  void add(std::string_view timestamp, std::string_view message) CORVANE_EXCLUDES(mu_) {
    // Every request takes this lock, on every event loop, for the copy of one line.
    MutexLock lock(mu_, MutexLock::SpinFirst{});
    while (pending_.size() >= tuning::kMaxPendingLogBytes && !stopping_) drained_.wait(mu_);
    const bool wasEmpty = pending_.empty();
    pending_.append(timestamp).append(message);
    if (message.empty() || message.back() != '\n') pending_.push_back('\n');
    if (wasEmpty) arrived_.notifyOne();
  }

  // Writes everything queued so far from the calling thread, for a process about to end at once.
  void drainHere() CORVANE_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (flushing_) drained_.wait(mu_);
    writeAll(pending_);
    pending_.clear();
  }

 private:
  void flushLoop() CORVANE_EXCLUDES(mu_) {
    std::string batch;
    mu_.lock();
    while (true) {
      while (pending_.empty() && !stopping_) arrived_.wait(mu_);
      if (pending_.empty()) break;  // stopping, and everything written
      if (!stopping_) {
        mu_.unlock();
        std::this_thread::sleep_for(tuning::kLogGatherTime);
        mu_.lock();
      }
      batch.swap(pending_);
      flushing_ = true;
      mu_.unlock();
      writeAll(batch);
      batch.clear();
      mu_.lock();
      flushing_ = false;
      drained_.notifyAll();
    }
    mu_.unlock();
  }

  Mutex mu_;
  CondVar arrived_;  // lines came into an empty queue, or the sink is stopping
  CondVar drained_;  // a batch has been written
  std::string pending_ CORVANE_GUARDED_BY(mu_);
  bool flushing_ CORVANE_GUARDED_BY(mu_) = false;
  bool stopping_ CORVANE_GUARDED_BY(mu_) = false;
  std::thread flusher_;  // started last, after every member it uses
};

LogSink& logSink() {
  static LogSink sink;
  return sink;
}

// The timestamp of the current second, made once per second per thread.
const std::string& currentTimestamp() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cached = logTimestamp(now);
    cachedSecond = now;
  }
  return cached;
}

}  // namespace

std::string logTimestamp(std::time_t when) {
  LocalTime local;
  if (!toLocalTime(when, local)) return "0000/00/00 00:00:00 ";
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", static_cast<int>(local.year),
                local.month, local.day, local.hour, local.minute, local.second);
  return text;
}

void logLine(std::string_view message) {
  logSink().add(currentTimestamp(), message);
}

void logFatal(std::string_view message) {
  std::fflush(nullptr);  // the banner may still sit in stdout's buffer
  logLine(message);
  logSink().drainHere();
  std::_Exit(1);
}

}  // namespace corvane

#include "base/logger.h"

#include "base/local_time.h"
#include "base/mutex.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace corvane {
namespace {

struct LogSink {
  Mutex mu;
  CondVar drained;  // the queued lines have all been written
  std::string pending CORVANE_GUARDED_BY(mu);
  bool writing CORVANE_GUARDED_BY(mu) = false;
};

LogSink& logSink() {
  static LogSink sink;
  return sink;
}

// The result is ignored: a logger has nowhere to report its own failure.
void writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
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

namespace {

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

void logLine(std::string_view message) {
  std::string line = currentTimestamp();
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  LogSink& sink = logSink();
  sink.mu.lock();
  sink.pending.append(line);
  if (sink.writing) {  // the thread writing now takes this line along with its next write
    sink.mu.unlock();
    return;
  }
  // Combining writes: whoever finds no write under way writes every complete line queued so far
  // with one write(2), outside the lock, until none is left. Lines never interleave, keep the
  // order in which they were logged, and concurrent requests do not queue on the system call.
  sink.writing = true;
  std::string batch;
  while (!sink.pending.empty()) {
    batch.clear();
    batch.swap(sink.pending);
    sink.mu.unlock();
    writeAll(batch);
    sink.mu.lock();
  }
  sink.writing = false;
  sink.drained.notifyAll();
  sink.mu.unlock();
}

void logFatal(std::string_view message) {
  std::fflush(nullptr);  // the banner may still sit in stdout's buffer
  logLine(message);
  LogSink& sink = logSink();
  sink.mu.lock();
  while (sink.writing || !sink.pending.empty()) sink.drained.wait(sink.mu);
  sink.mu.unlock();
  std::_Exit(1);
}

}  // namespace corvane

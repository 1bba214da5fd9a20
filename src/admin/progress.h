// How far a long export or import has got, told on standard error: the items and versions done
// and the rate, once a second (base/tuning.h), and a summary at the end. Runs shorter than that
// show only the summary.
//
// Thread safety: used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace corvane::admin {

class Progress {
 public:
  // Tells `stream` (which must outlive it) in lines that begin with `program`.
  Progress(std::FILE* stream, std::string program) : stream_(stream), program_(std::move(program)) {}

  // Starts counting again, for a stage that its lines name ("export", "import: checking").
  void start(std::string_view stage);

  // Counts one done, telling the counts when they were last told a while ago.
  void item() { count(items_); }
  void version() { count(versions_); }

  std::int64_t items() const { return items_; }
  std::int64_t versions() const { return versions_; }

  // "3 items and 5 versions in 0.2 s (40 a second)" for the stage so far.
  std::string summary() const;
  // "0.2 s", the time of the stage so far.
  std::string elapsed() const;

 private:
  void count(std::int64_t& counter) {
    ++counter;
    // The clock is read once every few rows, not for each.
    if (((items_ + versions_) & 1023) == 0) tell();
  }
  void tell();
  double seconds() const;

  std::FILE* stream_;
  std::string program_;
  std::string stage_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point told_;
  std::int64_t items_ = 0;
  std::int64_t versions_ = 0;
};

}  // namespace corvane::admin

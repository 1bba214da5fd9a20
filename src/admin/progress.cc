/*
 * Counts what one stage has done and writes how fast it goes. start() resets the counts and both
 * times; after that, whenever the two counts together reach a multiple of 1024, tell() writes
 * summary() to the stream, unless it wrote a line too recently.
 */
#include "admin/progress.h"

#include <cmath>

#include "base/tuning.h"

namespace corvane::admin {

void Progress::start(std::string_view stage) {
  stage_ = stage;
  // told_ starts at the same moment, so the first line waits for a full interval.
  started_ = told_ = std::chrono::steady_clock::now();
  items_ = versions_ = 0;
}

std::string Progress::summary() const {
  const double time = seconds();
  std::string text = std::to_string(items_) + (items_ == 1 ? " item and " : " items and ") +
                     std::to_string(versions_) + (versions_ == 1 ? " version" : " versions") +
                     " in " + elapsed();
  // No measurable time may have passed, and the rate would then divide by zero.
  if (time > 0) {
    text += " (" + std::to_string(std::llround(static_cast<double>(items_ + versions_) / time)) +
            " a second)";
  }
  return text;
}

std::string Progress::elapsed() const {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds());
  return text;
}

void Progress::tell() {
  const auto now = std::chrono::steady_clock::now();
  if (now - told_ < tuning::kTransferProgressInterval) return;
  told_ = now;
  const std::string line = program_ + ": " + stage_ + ": " + summary() + "\n";
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
}

double Progress::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

}  // namespace corvane::admin

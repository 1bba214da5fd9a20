// The change counter of a SQLite file, read straight from its header: outside WAL mode every
// transaction that commits a change to the file increments it, whichever connection or process
// made the change. Reading it takes one pread and no lock, where the engine's own check for a
// change takes the file's shared lock and gives it back.
//
// Thread safety: read() may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace corvane::db::sqlite {

class ChangeCounter {
 public:
  // Opens path for reading only.
  static Result<ChangeCounter> open(const std::string& path);

  ChangeCounter(ChangeCounter&& other) noexcept;
  ChangeCounter& operator=(ChangeCounter&& other) noexcept;
  ChangeCounter(const ChangeCounter&) = delete;
  ChangeCounter& operator=(const ChangeCounter&) = delete;
  ~ChangeCounter();

  // The counter as the file holds it now; nullopt while the file is in WAL mode (where commits
  // need not change it) or when its header cannot be read.
  std::optional<std::uint32_t> read() const;

 private:
  explicit ChangeCounter(int fd) : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace corvane::db::sqlite

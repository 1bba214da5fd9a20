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
#include "db/sqlite/file_version.h"

namespace corvane::db::sqlite {

class ChangeCounter final : public FileVersion {
 public:
  // Opens path for reading only.
  static Result<ChangeCounter> open(const std::string& path);

  ChangeCounter(ChangeCounter&& other) noexcept;
  ChangeCounter& operator=(ChangeCounter&& other) noexcept;
  ChangeCounter(const ChangeCounter&) = delete;
  ChangeCounter& operator=(const ChangeCounter&) = delete;
  ~ChangeCounter() override;

  // The counter as the file holds it now; nullopt while the file is in WAL mode (where commits
  // need not change it) or when its header cannot be read.
  std::optional<std::uint64_t> read() const override;
  // A commit that changes the file adds one to the 32-bit counter.
  bool oneCommitAfter(std::uint64_t before, std::uint64_t after) const override {
    return after == ((before + 1) & 0xffffffff);
  }

 private:
  explicit ChangeCounter(int fd) : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace corvane::db::sqlite

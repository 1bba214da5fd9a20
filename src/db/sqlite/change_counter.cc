/*
 * Turns ten header bytes of a database file into a number that can be compared between reads.
 * open() gives the object a descriptor of its own, which a move hands on and the destructor
 * closes; read() fetches the bytes afresh and keeps no state.
 */
#include "db/sqlite/change_counter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace corvane::db::sqlite {
namespace {

// The database header: bytes 18 and 19 hold the write and read format versions, 1 for a
// rollback journal and 2 for WAL; bytes 24 to 27 the change counter, big-endian.
constexpr off_t kVersionsOffset = 18;
constexpr std::size_t kCounterAt = 24 - kVersionsOffset;
constexpr unsigned char kRollbackJournalFormat = 1;

}  // namespace

Result<ChangeCounter> ChangeCounter::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(std::string("cannot open the database file: ") + std::strerror(errno));
  return ChangeCounter(fd);
}

ChangeCounter::ChangeCounter(ChangeCounter&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ChangeCounter& ChangeCounter::operator=(ChangeCounter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ChangeCounter::~ChangeCounter() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> ChangeCounter::read() const {
  unsigned char header[kCounterAt + 4];
  // pread leaves the descriptor's offset alone, so threads can share fd_. A file shorter than 28
  // bytes, such as a new empty one, reads short and gives nullopt.
  if (::pread(fd_, header, sizeof header, kVersionsOffset) != static_cast<ssize_t>(sizeof header)) {
    return std::nullopt;
  }
  if (header[0] != kRollbackJournalFormat || header[1] != kRollbackJournalFormat)
    return std::nullopt;
  const unsigned char* counter = header + kCounterAt;
  // Bytes 0, 0, 1, 2 give 258. Without the casts, a high first byte would shift into an int's sign
  // bit.
  return static_cast<std::uint32_t>(counter[0]) << 24 |
         static_cast<std::uint32_t>(counter[1]) << 16 |
         static_cast<std::uint32_t>(counter[2]) << 8 | static_cast<std::uint32_t>(counter[3]);
}

}  // namespace corvane::db::sqlite

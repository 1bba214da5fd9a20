#include "db/sqlite/wal_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace corvane::db::sqlite {
namespace {

// The wal-index header, as the engine lays it out in native byte order (its "WAL-index format"),
// twice at the start of the index's first region: 48 bytes, then the same 48 bytes.
constexpr std::size_t kHeaderBytes = 48;
constexpr std::size_t kChangeAt = 8;      // the transaction counter, a 32-bit integer
constexpr std::size_t kIsInitAt = 12;     // 1 once the header is valid
constexpr std::size_t kLogStateAt = 16;   // last frame, page count, frame checksums, salts
constexpr std::size_t kLogStateBytes = 24;
// The size of one region of the index, which is how the engine maps it.
constexpr int kRegionBytes = 32768;

// The database header's bytes 18 and 19: the write and read format versions, 2 in WAL mode.
constexpr off_t kFormatsOffset = 18;
constexpr unsigned char kWalFormat = 2;

std::uint32_t loadU32(const std::array<unsigned char, kHeaderBytes>& bytes, std::size_t at) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// FNV-1a over the log's state: a different log gives another mix but for chance.
std::uint32_t mixOf(const std::array<unsigned char, kHeaderBytes>& header) {
  std::uint32_t mix = 2166136261u;
  for (std::size_t i = kLogStateAt; i < kLogStateAt + kLogStateBytes; ++i) {
    mix = (mix ^ header[i]) * 16777619u;
  }
  return mix;
}

void copyHeader(const volatile unsigned char* from, std::array<unsigned char, kHeaderBytes>& to) {
  for (std::size_t i = 0; i < kHeaderBytes; ++i) to[i] = from[i];
}

Error indexError(sqlite3* connection, std::string_view what) {
  return Error(std::string(what) + ": " + sqlite3_errmsg(connection));
}

}  // namespace

Result<std::unique_ptr<WalIndex>> WalIndex::open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> connection(raw, sqlite3_close);
  if (opened != SQLITE_OK) return indexError(raw, "cannot open the database for its wal-index");
  // One read opens the log and maps the index, and says the journal mode.
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &statement, nullptr) != SQLITE_OK) {
    return indexError(raw, "cannot read the journal mode");
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> pragma(statement, sqlite3_finalize);
  if (sqlite3_step(statement) != SQLITE_ROW) return indexError(raw, "cannot read the journal mode");
  const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  if (mode == nullptr || std::string_view(mode) != "wal") return Error("the file is not in WAL mode");
  pragma.reset();
  if (sqlite3_exec(raw, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return indexError(raw, "cannot read the database");
  }

  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(raw, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
      file->pMethods->xShmMap == nullptr) {
    return Error("the file's wal-index is not in shared memory");
  }
  volatile void* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, kRegionBytes, 0, &region) != SQLITE_OK || region == nullptr) {
    return Error("the file's wal-index is not in shared memory");
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(std::string("cannot open the database file: ") + std::strerror(errno));
  return std::unique_ptr<WalIndex>(
      new WalIndex(connection.release(), static_cast<const volatile unsigned char*>(region), fd));
}

WalIndex::~WalIndex() {
  ::close(fd_);
  sqlite3_close(connection_);  // unmaps the index
}

std::optional<std::uint64_t> WalIndex::read() const {
  std::array<unsigned char, kHeaderBytes> first;
  std::array<unsigned char, kHeaderBytes> second;
  // In the order the engine's readers take: the first copy, a barrier, the second; a writer
  // writes them the other way round, so equal copies are one whole header.
  copyHeader(header_, first);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  copyHeader(header_ + kHeaderBytes, second);
  if (first != second || first[kIsInitAt] != 1) return std::nullopt;

  unsigned char formats[2];
  if (::pread(fd_, formats, sizeof formats, kFormatsOffset) != static_cast<ssize_t>(sizeof formats) ||
      formats[0] != kWalFormat || formats[1] != kWalFormat) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(mixOf(first)) << 32 | loadU32(first, kChangeAt);
}

}  // namespace corvane::db::sqlite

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
// twice at the start of the index's first region: 48 bytes, then the same 48 bytes. Read as 32-bit
// words, which is how the engine writes it.
constexpr std::size_t kHeaderWords = 12;
constexpr std::size_t kChangeWord = 2;     // the transaction counter
constexpr std::size_t kIsInitWord = 3;     // its first byte is 1 once the header is valid
constexpr std::size_t kLogStateWord = 4;   // last frame, page count, frame checksums, salts
constexpr std::size_t kLogStateWords = 6;
// The size of one region of the index, which is how the engine maps it.
constexpr int kRegionBytes = 32768;

// The database header's bytes 18 and 19: the write and read format versions, 2 in WAL mode.
constexpr off_t kFormatsOffset = 18;
constexpr unsigned char kWalFormat = 2;

using Header = std::array<std::uint32_t, kHeaderWords>;

void copyHeader(const volatile std::uint32_t* from, Header& to) {
  for (std::size_t i = 0; i < kHeaderWords; ++i) to[i] = from[i];
}

// A mix of the log's state: a different log gives another mix but for chance.
std::uint32_t mixOf(const Header& header) {
  std::uint64_t mix = 0;
  for (std::size_t i = kLogStateWord; i < kLogStateWord + kLogStateWords; ++i) {
    mix = (mix ^ header[i]) * 0x9e3779b97f4a7c15u;
  }
  return static_cast<std::uint32_t>(mix >> 32);
}

bool initialized(const Header& header) {
  unsigned char isInit;
  std::memcpy(&isInit, &header[kIsInitWord], 1);
  return isInit == 1;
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
      new WalIndex(connection.release(), static_cast<const volatile std::uint32_t*>(region), fd));
}

WalIndex::~WalIndex() {
  ::close(fd_);
  sqlite3_close(connection_);  // unmaps the index
}

std::optional<std::uint64_t> WalIndex::read() const {
  Header first;
  Header second;
  // In the order the engine's readers take: the first copy, a barrier, the second; a writer
  // writes them the other way round, so equal copies are one whole header.
  copyHeader(header_, first);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  copyHeader(header_ + kHeaderWords, second);
  if (first != second || !initialized(first)) return std::nullopt;

  unsigned char formats[2];
  if (::pread(fd_, formats, sizeof formats, kFormatsOffset) != static_cast<ssize_t>(sizeof formats) ||
      formats[0] != kWalFormat || formats[1] != kWalFormat) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(mixOf(first)) << 32 | first[kChangeWord];
}

}  // namespace corvane::db::sqlite

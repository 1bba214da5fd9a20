#include "db/sqlite/gathered_log_writes.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace corvane::db::sqlite {
namespace {

constexpr int kFrameHeaderBytes = 24;
// The header's bytes 4 to 7: the file's size in pages after the commit, in a commit's last frame.
constexpr int kCommitSizeOffset = 4;
// What is gathered is written out once it would pass this, 15 frames of 4 KiB pages: the default
// VFS writes at most 128 KiB less a byte in one call, and fails a longer write as a full disk.
constexpr std::size_t kMostGatheredBytes = std::size_t{64} << 10;

// What a log's file keeps beside the default VFS's file.
struct Gathered {
  // False on a device without powersafe overwrite: there the engine pads a commit out to a sector
  // boundary and may split a frame at it, so a commit's last page need not come as one write.
  bool gathers = false;
  // kMostGatheredBytes, allocated at the first append; without it the log is written as it comes.
  // No std::string: an allocation's exception must not pass through the engine's C frames.
  std::unique_ptr<char[]> buffer;
  std::size_t size = 0;         // of buffer, in use
  sqlite3_int64 at = 0;         // the log's offset of buffer[0]
  sqlite3_int64 end = 0;        // where this connection's writes to the log end
  bool commitPageNext = false;  // the last write gathered was a commit's last frame header
};

// The engine allocates the VFS's szOsFile bytes for each file: a log's holds this, then the
// default VFS's own file.
struct LogFile {
  sqlite3_file base;
  sqlite3_file* inner;
  Gathered* gathered;
};

sqlite3_vfs* innerVfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
LogFile& logOf(sqlite3_file* file) { return *reinterpret_cast<LogFile*>(file); }
const sqlite3_io_methods& innerMethods(const LogFile& log) { return *log.inner->pMethods; }

int writeOut(LogFile& log) {
  Gathered& gathered = *log.gathered;
  if (gathered.size == 0) return SQLITE_OK;
  const int rc = innerMethods(log).xWrite(log.inner, gathered.buffer.get(),
                                          static_cast<int>(gathered.size), gathered.at);
  gathered.size = 0;
  return rc;
}

bool isCommitFrameHeader(const void* data, int bytes) {
  if (bytes != kFrameHeaderBytes) return false;
  const auto* header = static_cast<const unsigned char*>(data);
  for (int i = kCommitSizeOffset; i < kCommitSizeOffset + 4; ++i) {
    if (header[i] != 0) return true;
  }
  return false;
}

int logWrite(sqlite3_file* file, const void* data, int bytes, sqlite3_int64 offset) {
  LogFile& log = logOf(file);
  Gathered& gathered = *log.gathered;
  if (gathered.gathers && !gathered.buffer) {
    gathered.buffer.reset(new (std::nothrow) char[kMostGatheredBytes]);
    gathered.gathers = gathered.buffer != nullptr;
  }
  if (!gathered.gathers) return innerMethods(log).xWrite(log.inner, data, bytes, offset);
  const bool endsCommit = std::exchange(gathered.commitPageNext, false);
  const auto size = static_cast<std::size_t>(bytes);
  const bool joins = gathered.size > 0 &&
                     offset == gathered.at + static_cast<sqlite3_int64>(gathered.size) &&
                     gathered.size + size <= kMostGatheredBytes;
  if (!joins) {
    if (int rc = writeOut(log); rc != SQLITE_OK) return rc;
    // The log's header is written only when the log starts over from its first frame.
    if (offset == 0) gathered.end = 0;
    if (offset < gathered.end || size > kMostGatheredBytes) {
      const int rc = innerMethods(log).xWrite(log.inner, data, bytes, offset);
      if (rc == SQLITE_OK && offset + bytes > gathered.end) gathered.end = offset + bytes;
      return rc;
    }
    gathered.at = offset;
  }
  std::memcpy(gathered.buffer.get() + gathered.size, data, size);
  gathered.size += size;
  gathered.end = offset + bytes;
  if (endsCommit) return writeOut(log);
  gathered.commitPageNext = isCommitFrameHeader(data, bytes);
  return SQLITE_OK;
}

int logClose(sqlite3_file* file) {
  LogFile& log = logOf(file);
  const int written = writeOut(log);
  const int closed = innerMethods(log).xClose(log.inner);
  delete log.gathered;
  log.gathered = nullptr;
  return written != SQLITE_OK ? written : closed;
}

// A method of the log's file that first writes out what is gathered, then calls the default
// VFS's own.
template <auto Method>
struct WrittenOutFirst;
template <class... Args, int (*sqlite3_io_methods::*Method)(sqlite3_file*, Args...)>
struct WrittenOutFirst<Method> {
  static int call(sqlite3_file* file, Args... args) {
    LogFile& log = logOf(file);
    if (int rc = writeOut(log); rc != SQLITE_OK) return rc;
    return (innerMethods(log).*Method)(log.inner, args...);
  }
};

// A method of the log's file that only asks the default VFS's file.
template <auto Method>
struct Asked;
template <int (*sqlite3_io_methods::*Method)(sqlite3_file*)>
struct Asked<Method> {
  static int call(sqlite3_file* file) {
    LogFile& log = logOf(file);
    return (innerMethods(log).*Method)(log.inner);
  }
};

int logTruncate(sqlite3_file* file, sqlite3_int64 size) {
  const int rc = WrittenOutFirst<&sqlite3_io_methods::xTruncate>::call(file, size);
  Gathered& gathered = *logOf(file).gathered;
  if (gathered.end > size) gathered.end = size;
  return rc;
}

// Version 1: the engine maps memory and takes shared-memory locks only on a database's own file.
constexpr sqlite3_io_methods kLogMethods = {
    1,
    logClose,
    WrittenOutFirst<&sqlite3_io_methods::xRead>::call,
    logWrite,
    logTruncate,
    WrittenOutFirst<&sqlite3_io_methods::xSync>::call,
    WrittenOutFirst<&sqlite3_io_methods::xFileSize>::call,
    WrittenOutFirst<&sqlite3_io_methods::xLock>::call,
    WrittenOutFirst<&sqlite3_io_methods::xUnlock>::call,
    WrittenOutFirst<&sqlite3_io_methods::xCheckReservedLock>::call,
    WrittenOutFirst<&sqlite3_io_methods::xFileControl>::call,
    Asked<&sqlite3_io_methods::xSectorSize>::call,
    Asked<&sqlite3_io_methods::xDeviceCharacteristics>::call,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int vfsOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
            int* outFlags) {
  sqlite3_vfs* inner = innerVfs(vfs);
  if ((flags & SQLITE_OPEN_WAL) == 0) return inner->xOpen(inner, name, file, flags, outFlags);
  auto* log = new (file) LogFile{{nullptr}, reinterpret_cast<sqlite3_file*>(
                                                reinterpret_cast<char*>(file) + sizeof(LogFile)),
                                 nullptr};
  log->inner->pMethods = nullptr;
  const int rc = inner->xOpen(inner, name, log->inner, flags, outFlags);
  if (rc != SQLITE_OK) {
    if (log->inner->pMethods != nullptr) log->inner->pMethods->xClose(log->inner);
    return rc;
  }
  log->gathered = new (std::nothrow) Gathered();
  if (log->gathered == nullptr) {
    innerMethods(*log).xClose(log->inner);
    return SQLITE_NOMEM;
  }
  // The engine decides on the padding by the database file's characteristics (the log's own
  // may differ: a "psow" option of the location reaches only the database's file); both count.
  const auto powersafe = [](sqlite3_file* of) {
    return (of->pMethods->xDeviceCharacteristics(of) & SQLITE_IOCAP_POWERSAFE_OVERWRITE) != 0;
  };
  sqlite3_file* database = sqlite3_database_file_object(name);
  log->gathered->gathers = database != nullptr && database->pMethods != nullptr &&
                           powersafe(database) && powersafe(log->inner);
  log->base.pMethods = &kLogMethods;
  return SQLITE_OK;
}

// A method of the VFS that the default VFS serves.
template <auto Method>
struct Inner;
template <class Returned, class... Args, Returned (*sqlite3_vfs::*Method)(sqlite3_vfs*, Args...)>
struct Inner<Method> {
  static Returned call(sqlite3_vfs* vfs, Args... args) {
    sqlite3_vfs* inner = innerVfs(vfs);
    return (inner->*Method)(inner, args...);
  }
};

}  // namespace

const char* gatheredLogWritesVfs() {
  static constexpr const char* kName = "corvane-gathered-log";
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* inner = sqlite3_vfs_find(nullptr);
    static sqlite3_vfs vfs = {
        2,
        static_cast<int>(sizeof(LogFile)) + inner->szOsFile,
        inner->mxPathname,
        nullptr,
        kName,
        inner,
        vfsOpen,
        Inner<&sqlite3_vfs::xDelete>::call,
        Inner<&sqlite3_vfs::xAccess>::call,
        Inner<&sqlite3_vfs::xFullPathname>::call,
        Inner<&sqlite3_vfs::xDlOpen>::call,
        Inner<&sqlite3_vfs::xDlError>::call,
        Inner<&sqlite3_vfs::xDlSym>::call,
        Inner<&sqlite3_vfs::xDlClose>::call,
        Inner<&sqlite3_vfs::xRandomness>::call,
        Inner<&sqlite3_vfs::xSleep>::call,
        Inner<&sqlite3_vfs::xCurrentTime>::call,
        Inner<&sqlite3_vfs::xGetLastError>::call,
        Inner<&sqlite3_vfs::xCurrentTimeInt64>::call,
        nullptr,
        nullptr,
        nullptr,
    };
    sqlite3_vfs_register(&vfs, 0);
  });
  return kName;
}

}  // namespace corvane::db::sqlite

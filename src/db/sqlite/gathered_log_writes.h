// A VFS over the platform's default one that gathers a connection's appends to its write-ahead
// log into few writes. The engine writes each frame of the log in two calls, the frame's 24-byte
// header and then its page, so a commit of n pages cost the writer's thread 2n system calls, a
// large share of its time under many PUTs; the engine has no setting that joins them, hence this
// shim. Files other than a log, and the logs of files whose device may need a frame padded out
// to a sector, go to the default VFS untouched.
//
// Why the log on disk holds every byte the engine wrote whenever anything could look at it:
// - Only appends are gathered: a write that starts where this connection's writes to the log end
//   (or past that: the first frames it appends to a log that another connection wrote). Any other
//   write (the log's header when the log starts over, a page rewritten in place, checksums
//   written again) first writes out what is gathered and then goes to the file itself.
// - Every other call on the log (read, size, sync, truncate, lock, file control, close) first
//   writes out what is gathered, so the engine's own reads, syncs and checkpoints of the log see
//   each byte where it put it.
// - A commit's last frame is the one whose header holds the file's size in pages after the
//   commit; every other frame holds 0 there. What is gathered is written out right after that
//   frame's page joins it, inside the engine's write of the page: a failure there is that write's
//   and fails the commit as before, and the commit's frames are in the file before the engine
//   publishes them to other connections and processes in the wal-index header. This holds because
//   the page follows its header as one write: the engine splits a frame only at a sector boundary
//   that it pads to, which it does only on a device without powersafe overwrite, where nothing is
//   gathered.
// - So a process that dies loses only what a transaction had not yet committed, as without this
//   shim: once a COMMIT returns, its frames are in the operating system's hands.
//
// Thread safety: the VFS may be used from any thread; each connection's log is used by the
// thread that holds the connection, as the engine requires of every file.
#pragma once

namespace corvane::db::sqlite {

// The VFS's name for sqlite3_open_v2, registered (not as the default) on the first call.
const char* gatheredLogWritesVfs();

}  // namespace corvane::db::sqlite

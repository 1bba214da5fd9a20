// Every tunable of the server in one place, each with the reason for its value and, where one was
// taken, the measurement that chose it. A tunable changes how fast the server is or how much it
// holds, never what it answers; the limits that shape answers (body and header sizes, 413, 431)
// are in http/limits.h. The thread plan that these numbers make is server/thread_plan.h's.
//
// Thread safety: constants.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvane::tuning {

// --- Threads

// Event loops, whichever the store: a read that waits (a PostgreSQL round trip, a lock held by
// another process) must not stall every connection of a small machine.
inline constexpr unsigned kMinEventLoops = 2;
// SQLite's reads cost only the machine's time, shared with the kernel's network work, the writer
// and, for a load on loopback, the clients: on 15 cores 8 loops answered a fifth more one-item
// reads than 15, which slept and woke for almost every request (0.27 context switches per answer).
inline constexpr unsigned kSQLiteCoresPerEventLoop = 2;
// A loop per core on PostgreSQL: when a read held its loop for the server's answer, 8 loops on 15
// cores answered 20-29k reads/s, against 41k/s with a loop per core. Each loop now pipelines its
// reads over its own connection (db/postgresql/pipeline.h), so that each loop is one more
// database connection and one more server process too.
inline constexpr unsigned kPostgreSQLCoresPerEventLoop = 1;

// The most writes that share one SQLite commit; more wait for the next one. Also the number of
// threads that wait for their commit, so that at 256 connections that many writes share one.
inline constexpr std::size_t kMaxWritesPerCommit = 256;
// A SQLite commit takes no more writes once its changes hold this much of the page cache (they
// stay in memory until COMMIT, see db/sqlite/connection.cc): the readers that meet a commit wait
// for at most this much to be written, and the writer holds at most this much and one write more.
// 24 concurrent PUTs of 15 MiB values went into one commit of some 700 MiB before (peak RSS
// 1.16 GB, /health stalled for 0.35 s).
inline constexpr std::size_t kMaxCommitCacheBytes = std::size_t{32} << 20;
// Threads for PostgreSQL's waiting writes, each holding a connection and a server process. Past
// what the database does at once, more only wait in its locks and in the machine's run queue
// instead of in order here: side by side, PUT at 64 connections ran at 17.0k/s with p99 103 ms
// with 64 threads, and at 21.2-22.4k/s with p99 13-14 ms with 12, 16, 24 or 32 (256 threads
// had halved the rate again). The most of those leaves the most room for writes that wait for
// one hot item's row lock.
inline constexpr std::size_t kPostgreSQLWaitingWrites = 32;
// PostgreSQL writes run on their event loop, on the loop's own connections: the waiting threads'
// number shared out over the loops, rounded down, and two on each at least, so that one write
// waiting for a row lock leaves its loop's other writes a connection. Fewer at once went faster
// here too: side by side, PUT at 64 connections over 15 loops ran at 26.1k/s with one connection
// each, 25.0k/s with two and 11.2k/s with three (45 at once).
inline constexpr std::size_t kMinPostgreSQLLoopWriteConnections = 2;

// A bulk read whose query is longer than this is answered on the blocking pool, not on its event
// loop: one of 240,000 ids took 0.67 s of its loop, some 3 microseconds an id, and this many bytes
// carry about a thousand ids of a dozen characters, a few milliseconds.
inline constexpr std::size_t kMaxBulkQueryBytesOnLoop = 16 * 1024;

// A fiber's stack (base/fiber.h): a PostgreSQL read runs its request's handler on one. Only the
// pages a handler touches are ever mapped in, and a guard page below each catches an overflow.
inline constexpr std::size_t kFiberStackBytes = 512 * 1024;
// Stacks each event loop keeps for its next fibers: as many as the reads of a busy loop in flight
// at once (a loop's share of 256 connections and more), so that none is mapped per request.
inline constexpr std::size_t kKeptFiberStacks = 256;

// --- Connections to the store

// Idle SQLite connections kept for reuse. Opening one reads the schema and prepares every
// statement again, which costs more than the statement itself; an idle one holds only a file
// handle and its page cache.
inline constexpr std::size_t kSQLiteIdleConnections = 32;
// SQLite connections open at once, at most: each holds the file's descriptors (three in WAL
// mode), and a server keeps its connections below its descriptor limit with room for these
// (server/thread_plan.cc). The event loops, the writer, the checkpointer, the token registry and
// the webhook deliveries need one each; the rest serve the reads that moved to the blocking pool (one that waits for a
// commit holds its connection meanwhile), and a read past them waits there for one.
inline constexpr std::size_t kSQLiteMaxConnections = 64;
// Idle PostgreSQL connections kept: as many as a busy server uses at once (one on each waiting
// thread, for what the loops give up; the loops' reads and writes have connections of their
// own). With two kept, a loaded
// server spent its time reconnecting (one-item reads 9k/s at p99 over 100 ms, against 45k/s and
// 4 ms with these, when reads still leased them). Each holds a server process, so
// max_connections must allow for them (docs/deploy.md).
inline constexpr std::size_t kPostgreSQLIdleConnections = kPostgreSQLWaitingWrites;

// PostgreSQL connections of each event loop, over which its reads are pipelined
// (db/postgresql/loop_reads.h): one lets a loop's reads in flight share its round trips.
inline constexpr std::size_t kPostgreSQLLoopConnections = 1;
// Reads of a loop's connection at one wake-up of its socket, at most, before the loop's other
// connections get their turn: a wake-up finds the results of the statements sent meanwhile, so
// most take one or two.
inline constexpr int kPipelineReadsPerWake = 16;
// After a loop's connection failed to open, its reads go to the blocking pool for this long
// before the loop tries again: an open blocks the loop, and a server that is down refuses each.
inline constexpr std::chrono::milliseconds kPostgreSQLReopenDelay{1000};

// Named prepared statements per PostgreSQL connection: the fixed statements and the bulk read's
// commonest id counts; a text past them runs as an unnamed statement, parsed each time.
inline constexpr std::size_t kPostgreSQLPreparedStatements = 64;

// Prepared statements kept per SQLite connection, least recently used going first, and the
// longest text kept (the bulk read makes one text per number of ids).
inline constexpr std::size_t kStatementCacheCapacity = 32;
inline constexpr std::size_t kMaxCachedStatementText = 1024;

// --- Kept answers and the commit gate (SQLite)

// Bytes of kept answers at most; an answer that would go beyond makes room by forgetting all.
inline constexpr std::size_t kAnswerCacheBudget = std::size_t{8} << 20;

// A commit first gives the readers that met the gate closed as long as it kept them out, but no
// longer than this: ample for a commit's flushes even on a spinning disk.
inline constexpr std::chrono::milliseconds kMaxReaderTurn{50};

// The wait for a lock held by another connection: steps from the first to the longest, doubling,
// until the busy timeout has passed. The engine's own handler sleeps 1, 2, 5 … up to 100 ms a
// step, so a reader that met a commit kept waiting long after the commit had ended.
inline constexpr std::chrono::microseconds kFirstBusyStep{50};
inline constexpr std::chrono::microseconds kLongestBusyStep{1000};

// --- WAL checkpoints (SQLite)

// Frames in the log at which the checkpointer's thread copies it back: the engine's own mark.
inline constexpr int kCheckpointFrames = 1000;
// Frames at which the committing thread copies the rest itself, so that the log can start over
// (a checkpoint beside a steady stream of commits never finishes it): over 60 s of the 90/10 mix
// the log stayed under 12.2 MB.
inline constexpr int kCatchUpFrames = 3000;
// The length the engine cuts the log back to when it starts it over after a checkpoint (PRAGMA
// journal_size_limit); without one the file keeps its largest length for good: 20 updates of
// 8-15 MiB values left a 46 MB log, 378-494 MB with four readers of the item beside them, and
// with the limit both were 16 MiB after the next small writes. The first commit after the start-over
// cuts the file to this, or to what that commit itself wrote if more. Above the log of steady
// writes (kCatchUpFrames frames of 4 KiB pages, 12.4 MB), so that those never cut it and grow it
// again.
inline constexpr std::int64_t kWalSizeLimitBytes = std::int64_t{16} << 20;

// --- Buffers

// The most one read of a socket asks for; reads start small and grow with what the client sends.
inline constexpr std::size_t kReadBytes = 64 * 1024;
// A connection's buffer grown past this by a large request is given back before the next one.
inline constexpr std::size_t kKeptBufferBytes = 64 * 1024;
// A thread's log line buffer grown past this by a long path is given back after the line, so that
// a line of escapes (up to four times kMaxLoggedPathBytes) does not stay on 300 threads.
inline constexpr std::size_t kKeptLogLineBytes = 4096;

// --- Compressed answers

// zlib's level for gzip answers. Most of them are made per request (in WAL mode, on PostgreSQL,
// for bulk reads), where the time counts: on a 26 KB site list level 1 took about half the time of
// level 6 (101 against 189 us) for 6% more bytes (7,154 against 6,752).
inline constexpr int kGzipLevel = 1;

// --- Deadlines

// How often each event loop looks for the connections whose time limit has passed
// (http/limits.h): a limit ends a connection within this much after it passes, and a connection
// costs its loop one comparison a sweep, instead of a timer to set and cancel for every request.
inline constexpr std::chrono::milliseconds kDeadlineSweep{250};
// A new connection at the bound on open connections waits this long at most for an idle one to
// close (its loop does it within microseconds unless busy, and says so at once when it has
// none) before it is answered 503.
inline constexpr std::chrono::milliseconds kWaitForRoom{50};

// --- Event streams (GET /api/events)

// Bytes queued for one stream whose client does not read, past which it is dropped: some
// thousand events of an item of a few hundred bytes, several seconds of a busy site's editing.
// Most of it is shared with the other streams and the event log, which hold the same bytes.
inline constexpr std::size_t kMaxStreamBacklogBytes = std::size_t{1} << 20;
// Events handed to the kernel in one write of a stream.
inline constexpr std::size_t kStreamWriteBuffers = 16;
// A stream quiet for this long gets a comment line, so that proxies that end idle connections
// (often after 30 or 60 s) keep it open; checked at each deadline sweep, not by a timer a stream.
inline constexpr std::chrono::seconds kStreamKeepAlive{15};
// The events the server holds for streams that come back with Last-Event-ID: the last
// kEventLogMinEvents, and all of the last kEventLogMinAge, whichever is more, but never more
// than kEventLogMaxBytes, so that a burst of large items cannot take unbounded memory (past it
// the oldest go first, also within the kEventLogMinAge: a burst of 64 MiB of events in five
// minutes cuts that time short, and a stream that comes back from before it is told to reload).
inline constexpr std::size_t kEventLogMinEvents = 10000;
inline constexpr std::chrono::minutes kEventLogMinAge{5};
inline constexpr std::size_t kEventLogMaxBytes = std::size_t{64} << 20;
// How often the event feed looks whether another process wrote the SQLite file (one read of the
// file's version, as a kept answer costs), so that the streams are told within a second.
inline constexpr std::chrono::milliseconds kOthersCommitsPoll{250};
// The listener of the other PostgreSQL servers' changes (db/postgresql/change_notices.h) waits
// for a notice at most this long before it looks whether it is to stop; a notice wakes it at once.
inline constexpr std::chrono::milliseconds kListenerWake{100};
// Its waits before it connects again after a lost connection: from the first, doubling, to the
// longest, so that a restarted database is heard again within about a second.
inline constexpr std::chrono::milliseconds kListenerFirstRetry{50};
inline constexpr std::chrono::milliseconds kListenerLongestRetry{1000};
// How long a PostgreSQL server waits at start for its listener to listen before it serves; the
// store answered already, so it takes a connection's time, a few milliseconds.
inline constexpr std::chrono::milliseconds kListenerStartWait{5000};

// --- Logging and locks

// Log lines gather for this long, so that one write(2) carries every line logged meanwhile: a
// write per line, often to a pipe whose reader must be woken each time, costs a busy server more
// than building its lines does.
inline constexpr std::chrono::milliseconds kLogGatherTime{1};
// Past this much unwritten log text, logging waits for the writes, as a direct write would.
inline constexpr std::size_t kMaxPendingLogBytes = 1024 * 1024;
// The most bytes of a request's path that its log line shows; the rest is counted, not shown. No
// path the API serves comes near it (ids are short, a bulk read's ids are in the query, which is
// not logged), and without it one request within the 1 MiB header limit could log 4 MiB of
// escapes. Escaped, the bytes kept make at most four times as many.
inline constexpr std::size_t kMaxLoggedPathBytes = 4096;
// Tries of a spinning lock (the log sink's) before it sleeps: every request of every loop takes
// it, and a sleep and a wake-up cost more than the moment it is held.
inline constexpr int kLockSpinTries = 100;

// --- Memory

// malloc arenas per core (four at least): the C library makes up to 8 per core, which leaves
// hundreds of threads' freed memory scattered and resident; two per core keep most of the
// throughput of many (measured: 4 arenas cost 40% on the 100-item list, 30 on 15 cores about 5%).
inline constexpr unsigned kMallocArenasPerCore = 2;
inline constexpr unsigned kMinMallocArenas = 4;
// A thread's arena gives back its free top only beyond this, so that a busy thread (the SQLite
// writer above all) does not fault the same pages in again after every batch (the C library's
// default is 128 KiB).
inline constexpr std::size_t kMallocTrimThreshold = 4 * 1024 * 1024;

// --- Access tokens

// How often each server reads the tokens in force: a token made or revoked anywhere takes effect
// within a second, with room for a slow read. The statement reads one small table, so a server
// pays four short reads a second.
inline constexpr std::chrono::milliseconds kTokenRefreshInterval{250};

// --- Webhook deliveries (webhooks/dispatcher.h)

// How long one delivery's POST may take, connecting included, before it counts as failed and is
// retried (CORVANE_WEBHOOK_TIMEOUT): long enough for a receiver that starts a build before it
// answers, short enough that a dead one holds nothing for long.
inline constexpr std::chrono::milliseconds kWebhookTimeout{10'000};
// The wait before a failed delivery's first retry; each further one waits twice as long, up to
// kWebhookMaxRetryDelay (CORVANE_WEBHOOK_RETRY_DELAY): a receiver that restarts is back within
// the first few, and one that is down for long is asked some 30 times a day, not thousands.
inline constexpr std::chrono::milliseconds kWebhookRetryDelay{5'000};
inline constexpr std::chrono::milliseconds kWebhookMaxRetryDelay{3'600'000};
// How long a failed delivery is retried from its change's commit before it is given up on and
// shown as failed (CORVANE_WEBHOOK_RETRY_FOR): a day covers a receiver's outage over a night.
inline constexpr std::chrono::milliseconds kWebhookRetryFor{86'400'000};
// A claimed delivery is claimed for this many timeouts: its POST ends (or times out) well within
// it, and a server that died holding it leaves it to any other (or to itself, restarted) after.
inline constexpr int kWebhookClaimTimeouts = 3;
// How often the delivery thread looks for deliveries due: a change committed through any server
// is posted within about this long. The look is one indexed read that finds nothing most times.
inline constexpr std::chrono::milliseconds kWebhookPollInterval{250};
// Deliveries claimed at once, and POSTs in flight at most: one claim serves a burst of writes,
// and receivers that hang hold at most this many sockets, from the room that the descriptor plan
// leaves beside the connections (server/thread_plan.cc).
inline constexpr std::size_t kWebhookClaimBatch = 256;
inline constexpr std::size_t kWebhookMaxInFlight = 64;

// --- Export and import (corvane-admin)

// The most rows one FETCH of an export's PostgreSQL cursor asks for, and the bytes of values a
// batch aims at: a FETCH's rows arrive whole, so a batch grows only while its largest value
// times its rows stays under the bytes. 100,000 items with 1,000,000 versions of 100 bytes were
// exported at 540,000 rows a second with a peak RSS of 15 MB (bench/transfer.sh).
inline constexpr std::size_t kTransferFetchRows = 1000;
inline constexpr std::size_t kTransferFetchBytes = std::size_t{8} << 20;
// Rows an import writes with one statement, and the bytes of input lines that end a batch sooner:
// one statement a row imported 7,000 rows a second into PostgreSQL, 64 rows a statement 71,000
// (110,000 rows, bench/transfer.sh), most of a round trip's cost shared.
inline constexpr std::size_t kImportBatchRows = 64;
inline constexpr std::size_t kImportBatchBytes = std::size_t{4} << 20;
// Bytes of export lines gathered before one write to standard output.
inline constexpr std::size_t kExportWriteBytes = 1 << 20;
// How often a long export or import says on standard error how far it got.
inline constexpr std::chrono::milliseconds kTransferProgressInterval{1000};

}  // namespace corvane::tuning

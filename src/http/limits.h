// Every limit of the HTTP layer, with its value, in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvane::http {

// Request line and headers together; a bulk read can carry thousands of ids in its URL.
inline constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;

// The longest name or value one header field may have: Beast's header container cannot hold more
// (it throws std::length_error). Requests with a longer field are refused with 431; a redirect
// whose Location would be longer is answered 414 instead.
inline constexpr std::size_t kMaxFieldBytes = 65533;

// Larger request bodies are refused with 413 before any handler runs.
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

// Answer bodies up to this go out as they are to a client that accepts gzip: below it the gzip
// member's own 18 bytes and a packet's worth of room leave nothing to gain.
inline constexpr std::size_t kMaxUncompressedBodyBytes = 1024;

// After an error answer the connection is closed; unread input is drained for at most this long
// and this much, so that the client sees the answer instead of a reset.
inline constexpr std::chrono::milliseconds kLingerTime{1000};
inline constexpr std::size_t kLingerBytes = 32 * 1024 * 1024;

// A chunk-size line with its extensions: a size needs 16 hex digits, and no extension is ever
// read, so a few KiB leave ample room while a line that never ends is refused with 400 instead
// of being kept.
inline constexpr std::size_t kMaxChunkLineBytes = 4096;

// The most a connection holds of a request it has not parsed yet: the header limit and one read.
// The limits above refuse a request before its bytes reach this; it bounds whatever they miss.
inline constexpr std::size_t kMaxReadBufferBytes = kMaxHeaderBytes + 64 * 1024;

// --- Time limits, each of them a CORVANE_* variable in seconds (server/environment.h)

// The request line and headers must have arrived this long after their first byte (408, close):
// a client sending them a byte now and then holds its connection no longer.
inline constexpr std::chrono::seconds kHeaderTimeout{30};
// A body that makes no progress for this long is given up (408, close).
inline constexpr std::chrono::seconds kBodyTimeout{30};
// A connection on which no request has begun, new or kept alive after its answer, is closed
// without an answer after this long: any client opens a new one when it has something to ask.
inline constexpr std::chrono::seconds kIdleTimeout{60};
// An answer that the client does not read for this long ends the connection.
inline constexpr std::chrono::seconds kSendTimeout{60};

struct TimeLimits {
  std::chrono::nanoseconds header = kHeaderTimeout;  // CORVANE_HEADER_TIMEOUT
  std::chrono::nanoseconds body = kBodyTimeout;      // CORVANE_BODY_TIMEOUT
  std::chrono::nanoseconds idle = kIdleTimeout;      // CORVANE_IDLE_TIMEOUT
  std::chrono::nanoseconds send = kSendTimeout;      // CORVANE_SEND_TIMEOUT
};

// --- Memory in flight (http/memory_budget.h)

// What the request bodies being received and the answers not yet sent may hold in all, unless
// CORVANE_REQUEST_MEMORY (in MiB) says otherwise; a request that would need more is answered 503
// "Server busy" (Retry-After: 1) and its connection closed. 100 connections each holding an
// unfinished 15 MB body once took 1.48 GB, 40 that asked for a 64 MiB site list and never read
// 2.65 GB.
inline constexpr std::size_t kRequestMemoryBytes = std::size_t{512} << 20;
// A body or an answer up to this size is not counted: every connection may hold that much.
inline constexpr std::size_t kUncountedBytes = 64 * 1024;
// A chunked body is counted in steps of this, as it grows.
inline constexpr std::size_t kChunkedBodyStep = 1024 * 1024;

// --- Open connections

// What bounds the connections of a server: their time limits and how many may be open at once
// (the descriptor limit less what the server keeps for itself, server/thread_plan.h). A new
// connection past maxOpen is answered 503 "Server busy" (Retry-After: 1) and closed at once.
struct ConnectionLimits {
  TimeLimits time;
  std::size_t maxOpen = SIZE_MAX;
  std::size_t requestMemory = kRequestMemoryBytes;  // CORVANE_REQUEST_MEMORY
};

// From maxOpen less this share of it on, each new connection closes the oldest idle connection
// (no request begun) of the next loop in turn, so that idle connections make room before
// a new one is refused, and the room is there by the time the bound is reached.
inline constexpr std::size_t kIdleEvictionShare = 16;

// A connection answered 503 is closed as after any error answer, reading what the client still
// sends for up to kLingerTime, so that a reset does not take the answer from the client. At most
// this many close so at once; past them a 503 is written and the connection closed at once.
inline constexpr std::size_t kMaxClosingRefusals = 64;

// The descriptors the server keeps for itself, out of its RLIMIT_NOFILE, when it bounds its
// connections (server/thread_plan.h): standard streams, the listener and log files; three for
// each event loop and for the acceptor's context (epoll, eventfd, timerfd); the refusals that
// are closing (kMaxClosingRefusals) and the one the accept loop answers; and for each thread
// that may hold a connection to the store at once, what one holds: on SQLite the file and its
// WAL or journal, for as many connections as its pool opens at most (tuning.h: the loops, the
// writer, the checkpointer, the token registry and the reads that moved to the blocking pool),
// on PostgreSQL a socket (the loops, every waiting write and the registry). Measured, before
// SQLite's pool was bounded, under 256 connections of PUT and 256 of reads at once on 15 cores:
// 55 such descriptors on SQLite in WAL mode (formula without the refusals: 76), 132 on
// PostgreSQL (formula without them: 144).
inline constexpr std::size_t kFixedDescriptors = 16;
inline constexpr std::size_t kDescriptorsPerEventLoop = 3;
inline constexpr std::size_t kDescriptorsPerSQLiteConnection = 3;
inline constexpr std::size_t kDescriptorsPerPostgreSQLConnection = 1;
// However low the descriptor limit, the server keeps serving a few connections.
inline constexpr std::size_t kMinOpenConnections = 8;

// The routes that GET /metrics counts apart (http/request_metrics.h), by their place in the
// router; the requests of any route after them count with those no route served. Room for the
// server's 15 routes and some more: a route slot costs each thread that answers a request of it
// 1.4 KiB.
inline constexpr std::size_t kMaxCountedRoutes = 24;

}  // namespace corvane::http

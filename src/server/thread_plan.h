// The thread plan of a server: how many event loops serve its connections and how many threads
// wait for the commits of its writes, from the store's backend and the machine's cores. It is
// the one place where the numbers of base/tuning.h become threads; docs/deploy.md shows the
// arithmetic, and a test holds the two together. From the plan and the descriptor limit it also
// says how many connections may be open at once.
//
// Thread safety: a pure function.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/server.h"

namespace corvane::server {

// For the backend named dbType ("sqlite3" or "postgresql") on `cores` cores (0 when unknown):
// on SQLite a loop for every two cores, rounded up, and as many waiting writes as share one
// commit; on PostgreSQL, where each loop pipelines its reads over a connection of its own and
// runs its writes on connections of its own, a loop per core and fewer threads, for what a loop
// gives up; two loops at least on either.
http::ServerThreads planThreads(std::string_view dbType, unsigned cores);

// The connections of each event loop for the writes it runs on PostgreSQL
// (db/postgresql/loop_writes.h): the threads of threads that wait for writes shared out over
// the loops, rounded down, and never fewer than tuning::kMinPostgreSQLLoopWriteConnections.
std::size_t planLoopWriteConnections(const http::ServerThreads& threads);

// How many connections the server may hold open under a descriptor limit of `descriptors`
// (RLIMIT_NOFILE): the limit less what the server with `threads` keeps for itself and for the
// store of dbType (http/limits.h gives the count and its measurement), and never fewer than
// http::kMinOpenConnections.
std::size_t planConnections(std::string_view dbType, const http::ServerThreads& threads,
                            std::size_t descriptors);

}  // namespace corvane::server

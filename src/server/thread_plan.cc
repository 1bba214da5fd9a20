#include "server/thread_plan.h"

#include <algorithm>

#include "base/tuning.h"
#include "http/limits.h"

namespace corvane::server {

http::ServerThreads planThreads(std::string_view dbType, unsigned cores) {
  const bool readsWait = dbType == "postgresql";
  const unsigned coresPerLoop =
      readsWait ? tuning::kPostgreSQLCoresPerEventLoop : tuning::kSQLiteCoresPerEventLoop;
  const unsigned loops = (cores + coresPerLoop - 1) / coresPerLoop;
  const std::size_t waiting =
      readsWait ? tuning::kPostgreSQLWaitingWrites : tuning::kMaxWritesPerCommit;
  return http::ServerThreads{std::max(tuning::kMinEventLoops, loops),
                             static_cast<unsigned>(waiting)};
}

std::size_t planLoopWriteConnections(const http::ServerThreads& threads) {
  const std::size_t loops = std::max(1u, threads.eventLoops);
  return std::max(tuning::kMinPostgreSQLLoopWriteConnections, threads.blocking / loops);
}

std::size_t planConnections(std::string_view dbType, const http::ServerThreads& threads,
                            std::size_t descriptors) {
  const std::size_t loops = std::max(1u, threads.eventLoops);
  // The connections to the store that may be open at once: on PostgreSQL the loops' own for
  // their reads and their writes, one for each waiting thread, the token registry's and the
  // webhook deliveries'; on SQLite its pool's bound.
  const bool postgresql = dbType == "postgresql";
  const std::size_t storeConnections =
      postgresql
          ? loops * (tuning::kPostgreSQLLoopConnections + planLoopWriteConnections(threads)) +
                std::size_t{threads.blocking} + 2
          : tuning::kSQLiteMaxConnections;
  // The webhook deliveries' sockets in flight, and the pair that wakes their thread.
  const std::size_t webhookDescriptors = tuning::kWebhookMaxInFlight + 2;
  const std::size_t perConnection = postgresql ? http::kDescriptorsPerPostgreSQLConnection
                                               : http::kDescriptorsPerSQLiteConnection;
  const std::size_t kept = http::kFixedDescriptors + http::kMaxClosingRefusals + 1 +
                           http::kDescriptorsPerEventLoop * (loops + 1) +
                           perConnection * storeConnections + webhookDescriptors;
  return descriptors > kept + http::kMinOpenConnections ? descriptors - kept
                                                        : http::kMinOpenConnections;
}

}  // namespace corvane::server

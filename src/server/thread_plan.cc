#include "server/thread_plan.h"

#include <algorithm>

#include "base/tuning.h"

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

}  // namespace corvane::server

// The settings of the server that come from its environment, read once at start: the CORVANE_*
// variables. Each is optional, and without any of them the server behaves as its flags alone
// say; a malformed one stops the start with a message that names it.
//
// Thread safety: a pure function over the lookup it is given.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "api/allowed_origins.h"
#include "base/result.h"
#include "base/tuning.h"
#include "http/limits.h"
#include "webhooks/delivery_settings.h"

namespace corvane::server {

struct EnvironmentSettings {
  // CORVANE_ALLOWED_ORIGINS; the development origins when it is not set.
  api::AllowedOrigins origins = api::AllowedOrigins::development();
  // CORVANE_PRIVATE_READS=1: while access control is on, reads need a token too.
  bool privateReads = false;
  // CORVANE_HEADER_TIMEOUT, CORVANE_BODY_TIMEOUT, CORVANE_IDLE_TIMEOUT, CORVANE_SEND_TIMEOUT:
  // seconds, fractions allowed ("0.5"), more than 0 and at most kMaxTimeLimitSeconds; the
  // defaults of http/limits.h when not set. No limit can be turned off: a client could then hold
  // a connection for ever again.
  http::TimeLimits timeLimits;
  // CORVANE_REQUEST_MEMORY: MiB, a whole number from 1 to kMaxRequestMemoryMiB; what the bodies
  // and answers in flight may hold in all (http/limits.h).
  std::size_t requestMemory = http::kRequestMemoryBytes;
  // CORVANE_EVENT_LOG_MEMORY: MiB, a whole number from 1 to kMaxRequestMemoryMiB; the most the
  // event log of GET /api/events holds for streams that come back (api/event_log.h).
  std::size_t eventLogMemory = tuning::kEventLogMaxBytes;
  // CORVANE_METRICS, "on" or "off": whether GET /metrics is served; on when not set.
  bool metrics = true;
  // CORVANE_PG_PREPARED, "on" or "off": whether PostgreSQL connections prepare their statements
  // under names (db::StoreOptions); on when not set, off behind a pooler in transaction mode.
  bool pgPrepared = true;
  // CORVANE_PG_NOTIFY, "on" or "off": whether a PostgreSQL server announces its writes' changes
  // to the other servers over the database and hears theirs, for their event streams
  // (db/postgresql/change_notices.h); off when not set, since the notice costs every write.
  bool pgNotify = false;
  // CORVANE_METRICS_TOKEN: the name of the token that a scrape of /metrics must present (see
  // metrics/endpoint.h); empty when not set: the route is open to everyone.
  std::string metricsToken;
  // CORVANE_WEBHOOK_TIMEOUT, CORVANE_WEBHOOK_RETRY_DELAY, CORVANE_WEBHOOK_RETRY_FOR: seconds,
  // fractions allowed, at least a millisecond and at most kMaxTimeLimitSeconds; how long a
  // delivery's POST may take, the wait before its first retry (doubled for each further one),
  // and how long from its change's commit it is retried. The tunables of base/tuning.h when not
  // set.
  webhooks::DeliverySettings webhooks;
};

// A day: a time limit is a bound on a client, not a way to turn it off.
inline constexpr long kMaxTimeLimitSeconds = 86400;
// A TiB; also of the event log.
inline constexpr std::size_t kMaxRequestMemoryMiB = std::size_t{1} << 20;

// The value of an environment variable, or null when it is not set (getenv).
using EnvironmentLookup = std::function<const char*(const char*)>;

// The settings; an error "NAME: why" for the first variable whose value is malformed.
Result<EnvironmentSettings> readEnvironment(const EnvironmentLookup& lookup);

}  // namespace corvane::server

// The health endpoint: a fixed JSON answer that does not consult the store, so it answers the
// same whether or not the database is reachable.
//
// Thread safety: the returned handler keeps no state.
#pragma once

#include "http/message.h"

namespace corvane::api {

// Answers every method with 200, "application/json" and
// {"status":"healthy","service":"corvane-server"} without a trailing newline.
http::Handler HealthMiddleware();

}  // namespace corvane::api

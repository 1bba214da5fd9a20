// The server's route table: the middleware layers, "/health", "/metrics" when it is served, and
// the routes of the content API under "/api/content", registered in the order that decides which
// route wins.
#pragma once

#include <memory>

#include "api/allowed_origins.h"
#include "api/content_handler.h"
#include "http/router.h"
#include "metrics/endpoint.h"

namespace corvane::server {

// `content`, `origins` and `metrics` must outlive the router; without `metrics`, "/metrics" is
// not served.
std::unique_ptr<http::Router> buildRouter(
    const api::ContentHandler& content,
    const api::AllowedOrigins& origins = api::AllowedOrigins::development(),
    const metrics::Endpoint* metrics = nullptr);

}  // namespace corvane::server

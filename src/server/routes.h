// The server's route table: the middleware layers, "/health", "/metrics" when it is served, the
// routes of the content API under "/api/content", registered in the order that decides which
// route wins, and "/api/events" when it is served.
#pragma once

#include <memory>

#include "api/allowed_origins.h"
#include "api/content_handler.h"
#include "api/events_handler.h"
#include "http/router.h"
#include "metrics/endpoint.h"

namespace corvane::server {

// `content`, `origins`, `metrics` and `events` must outlive the router; without `metrics`,
// "/metrics" is not served, without `events`, "/api/events". The content writes run where
// `writes` says: on the blocking pool, or on the loops where the store's writes park their fiber
// instead of their thread (PostgreSQL's).
std::unique_ptr<http::Router> buildRouter(
    const api::ContentHandler& content,
    const api::AllowedOrigins& origins = api::AllowedOrigins::development(),
    const metrics::Endpoint* metrics = nullptr, const api::EventsHandler* events = nullptr,
    http::Runs writes = http::Runs::kMayBlock);

}  // namespace corvane::server

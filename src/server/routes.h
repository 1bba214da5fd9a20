// The server's route table: the middleware layers, "/health", and the routes of the content API
// under "/api/content", registered in the order that decides which route wins.
#pragma once

#include <memory>

#include "api/allowed_origins.h"
#include "api/content_handler.h"
#include "http/router.h"

namespace corvane::server {

// `content` and `origins` must outlive the router.
std::unique_ptr<http::Router> buildRouter(
    const api::ContentHandler& content,
    const api::AllowedOrigins& origins = api::AllowedOrigins::development());

}  // namespace corvane::server

/*
 * Builds the router that the HTTP server runs on: three middleware layers are added first, then
 * the routes. Requests for content, events and metrics are forwarded by small lambdas to methods
 * of the objects passed in, which the lambdas hold by reference or pointer and do not copy.
 * Registration order matters where a fixed path and a pattern could match the same request.
 */
#include "server/routes.h"

#include "api/health.h"
#include "api/middleware.h"

namespace corvane::server {

std::unique_ptr<http::Router> buildRouter(const api::ContentHandler& content,
                                          const api::AllowedOrigins& origins,
                                          const metrics::Endpoint* metrics,
                                          const api::EventsHandler* events, http::Runs writes) {
  auto router = std::make_unique<http::Router>();
  router->use(
      [&origins](http::Handler next) { return api::CORSMiddleware(std::move(next), origins); });
  router->use(api::LoggingMiddleware);
  router->use(api::ContentTypeMiddleware);
  router->handle(std::nullopt, "/health", api::HealthMiddleware());

  using Operation = void (api::ContentHandler::*)(http::ResponseWriter&, http::Request&) const;
  // Turns a pointer to a member function into a handler. The inner lambda refers to the object
  // passed to buildRouter, not to this local lambda, so it stays valid after the function returns.
  auto bind = [&content](Operation operation) -> http::Handler {
    return [&content, operation](http::ResponseWriter& response, http::Request& request) {
      (content.*operation)(response, request);
    };
  };
  http::RouteGroup group = router->group("/api/content");
  // Ahead of "/{id}", which could otherwise take GET /api/content/bulk as a request for the id
  // "bulk".
  group.handle("GET", "/bulk", bind(&api::ContentHandler::GetBulkContent));
  group.handle("GET", "/{id}/versions", bind(&api::ContentHandler::GetContentVersions));
  group.handle("POST", "/{id}/rollback", bind(&api::ContentHandler::RollbackContent), writes);
  group.handle("GET", "/{id}", bind(&api::ContentHandler::GetContent));
  group.handle("PUT", "/{id}", bind(&api::ContentHandler::UpdateContent), writes);
  group.handle("DELETE", "/{id}", bind(&api::ContentHandler::DeleteContent), writes);
  group.handle("GET", "", bind(&api::ContentHandler::GetAllContent));
  group.handle("POST", "", bind(&api::ContentHandler::CreateContent), writes);
  const http::Handler preflight = api::CORSPreflightHandler();
  // Here "/bulk" may stand after "/{id}": whichever of the two matches, the same handler answers.
  for (std::string_view path : {"/{id}/versions", "/{id}/rollback", "/{id}", "", "/bulk"}) {
    group.handle("OPTIONS", path, preflight);
  }
  if (events != nullptr) {
    router->handle("GET", "/api/events",
                   [events](http::ResponseWriter& response, http::Request& request) {
                     events->GetEvents(response, request);
                   });
    router->handle("OPTIONS", "/api/events", preflight);
  }
  // Last, so that no content request is compared with it.
  if (metrics != nullptr) {
    router->handle("GET", "/metrics", [metrics](http::ResponseWriter& response,
                                                http::Request& request) {
      metrics->serve(response, request);
    });
  }
  return router;
}

}  // namespace corvane::server

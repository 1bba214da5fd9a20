#include "api/events_handler.h"

#include <string>

#include "api/answers.h"

namespace corvane::api {
namespace {

Outcome<std::string_view> streamableSiteOf(const AccessPolicy& access,
                                           const http::Request& request) {
  const std::string_view querySecret =
      request.query().first("access_token").value_or(std::string_view());
  auto caller = access.authenticate(request, Operation::kRead, querySecret);
  if (!caller) return caller.error();
  auto siteId = requiredSiteIdOf(request);
  if (!siteId) return siteId.error();
  if (auto allowed = access.authorize(*caller, *siteId, Operation::kRead); !allowed)
    return allowed.error();
  return siteId;
}

}  // namespace

void EventsHandler::GetEvents(http::ResponseWriter& response, http::Request& request) const {
  auto siteId = streamableSiteOf(access_, request);
  if (!siteId) return answer(response, request, Outcome<Reply>(siteId.error()));
  http::ResponseHeaders& headers = response.header();
  headers.set("Content-Type", "text/event-stream");
  headers.set("Cache-Control", "no-cache");
  response.streamFrom(
      feed_.subscribe(std::string(*siteId), std::string(request.header("Last-Event-ID"))));
}

}  // namespace corvane::api

#include "api/events_handler.h"

#include <string>

#include "api/answers.h"

namespace corvane::api {
void EventsHandler::GetEvents(http::ResponseWriter& response, http::Request& request) const {
  // EventSource sends no header fields, so this route may take its token from the query.
  auto siteId = readableSiteOf(access_, request,
                               request.query().first("access_token").value_or(std::string_view()));
  if (!siteId) return answer(response, request, Outcome<Reply>(siteId.error()));
  http::ResponseHeaders& headers = response.header();
  headers.set("Content-Type", "text/event-stream");
  headers.set("Cache-Control", "no-cache");
  response.streamFrom(
      feed_.subscribe(std::string(*siteId), std::string(request.header("Last-Event-ID"))));
}

}  // namespace corvane::api

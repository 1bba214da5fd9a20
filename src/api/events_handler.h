// GET /api/events?site_id=SITE: the site's committed changes as a text/event-stream
// (api/event_feed.h), for pages that show a change the moment it is saved.
//
// Access is that of a read of the site (api/access_policy.h). A browser's event source cannot
// send an Authorization field, so the token's secret may also come as the query's
// "access_token"; the request log line shows the path alone, never the query.
//
// Thread safety: shared by all request threads, as the content handler is.
#pragma once

#include "api/access_policy.h"
#include "api/event_feed.h"
#include "http/message.h"

namespace corvane::api {

class EventsHandler {
 public:
  // `feed` and `access` must outlive the handler.
  EventsHandler(EventFeed& feed, const AccessPolicy& access) : feed_(feed), access_(access) {}

  // 200 and the stream; the content routes' 401, 400 or 403 error answer, in that order.
  void GetEvents(http::ResponseWriter& response, http::Request& request) const;

 private:
  EventFeed& feed_;
  const AccessPolicy& access_;
};

}  // namespace corvane::api

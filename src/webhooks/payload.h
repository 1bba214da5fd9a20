// The bodies of webhook deliveries, JSON. One change (a webhook without a debounce window):
//
//   {"id":7,"event":"updated","site_id":"blog","item_id":"intro","editor":"alice",
//    "committed_at":"2026-12-21T09:40:00+01:00","record":{...the item as GET answers it...}}
//
// "record" is the item as the content API answers it after the change, or {"id":…,"site_id":…}
// after a delete; "id" is the delivery's own, the same on every retry, so that a receiver can drop
// a repeat. The changes of a debounce window, oldest first: {"events":[{…},{…}]}.
//
// Thread safety: functions.
#pragma once

#include <span>
#include <string>

#include "db/webhooks.h"

namespace corvane::webhooks {

// The body for one change; false, with `out` unspecified, when a time cannot be written.
[[nodiscard]] bool appendEvent(std::string& out, const db::Delivery& delivery);

// The body listing the changes of a debounce window.
[[nodiscard]] bool appendEventList(std::string& out, std::span<const db::Delivery> deliveries);

}  // namespace corvane::webhooks

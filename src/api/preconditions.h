// The conditional headers of the content API: If-None-Match on the reads of items and lists (a
// 304 when the client's copy is current) and on a create ("*": only a new item), and If-Match on
// the writes of an existing item (a 412 when it changed since the client read it). The fields are
// lists of entity tags, or "*"; every line of a repeated field counts.
//
// Thread safety: pure functions over one request.
#pragma once

#include <string_view>

#include "db/entity_tag.h"
#include "http/message.h"

namespace corvane::api {

// Whether If-None-Match holds a tag that matches `current` weakly (W/"x" matches "x"), or "*".
bool noneMatchHolds(const http::Request& request, const db::EntityTag& current);

// Whether the request is "If-None-Match: *", a create of an item that must not exist yet.
bool createsOnlyNew(const http::Request& request);

// Whether the request carries If-Match.
bool hasIfMatch(const http::Request& request);

// Whether If-Match holds for the item's current tag, null when there is no such item: a tag
// that matches it strongly (a weak tag never does), or "*" for any item that exists. The tag of
// the item's gzip form holds too: the client read the same state, only compressed, and a page
// that reads through a browser gets the tag of what was sent.
bool ifMatchHolds(const http::Request& request, const db::EntityTag* current);

}  // namespace corvane::api

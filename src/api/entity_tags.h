// The entity tags of the content API's answers. An item's tag is made from its stored state (its
// key, value, type, editor and times), so that every server over the same store, on either
// backend, gives the same row the same tag; a list's tag is made from its body.
//
// Both are the first 128 bits of a SHA-256, in hex and quotes: the access tokens' hash already
// (access/secret.h), the digest is the same on every machine and version, and a writer cannot
// choose a value whose tag equals another state's, which a fast non-cryptographic hash would let
// it do. Readers answered from the kept answers get the tag kept with them, so a hash costs
// only a read that renders its body.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/entity_tag.h"

namespace corvane::api {

// What an item's tag is made from.
struct ItemState {
  std::string_view SiteID;
  std::string_view ID;
  std::string_view Value;
  std::string_view Type;
  std::string_view LastEditedBy;
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
};

db::EntityTag itemTag(const ItemState& item);

// The tag of a row or a record of an item: both have the same field names.
template <class Item>
db::EntityTag itemTagOf(const Item& item) {
  return itemTag({.SiteID = item.SiteID,
                  .ID = item.ID,
                  .Value = item.Value,
                  .Type = item.Type,
                  .LastEditedBy = item.LastEditedBy,
                  .CreatedAt = item.CreatedAt,
                  .UpdatedAt = item.UpdatedAt});
}

// The tag of an answer's body.
db::EntityTag bodyTag(std::string_view body);

// The tag of a body's gzip form, another representation of the same state, which a strong tag
// must tell apart: the body's tag with "-gzip" inside its quotes. None for none.
db::EntityTag gzipTagOf(const db::EntityTag& tag);

}  // namespace corvane::api

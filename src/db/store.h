// What each backend's store offers its callers, the same for both: reads that name what they read
// (so that a store may answer them from the answers it keeps), writes that name the one item they
// change, and the changes a commit made, handed to the code that runs after it.
//
// The rule of every write: it changes nothing but the item its WriteIntent names. The kept
// answers of a SQLite store stay correct only because of it, and the commit hook reports only
// that item; db/write_scope.h enforces it, by handing a write sequence only writes of that item.
//
// Thread safety: plain values, and a concept.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "db/entity_tag.h"
#include "db/models.h"

namespace corvane::db {

// What a read that a store may answer from its kept answers reads: one item, or a site's list.
struct ReadKey {
  enum class Kind { kItem, kSite };
  Kind kind;
  std::string_view SiteID;
  std::string_view ID;  // empty for a site

  static ReadKey item(const ContentKey& key) { return {Kind::kItem, key.SiteID, key.ID}; }
  static ReadKey site(std::string_view siteId) { return {Kind::kSite, siteId, {}}; }
};

// A rendered answer body: owned by the read that made it, or shared with the answers a store keeps
// (which hand the same bytes to every reader until the item changes); with the answer's entity
// tag, when it has one, which is kept with it.
class RenderedBody {
 public:
  using Shared = std::shared_ptr<const std::string>;

  explicit RenderedBody(std::string owned) : text_(std::move(owned)) {}
  explicit RenderedBody(Shared shared, EntityTag tag = {}) : text_(std::move(shared)), tag_(tag) {}

  const EntityTag& tag() const { return tag_; }
  void setTag(const EntityTag& tag) { tag_ = tag; }

  std::string_view view() const {
    if (const auto* shared = std::get_if<Shared>(&text_)) return **shared;
    return std::get<std::string>(text_);
  }
  // The body as a shared text, for keeping; an owned body is moved into it, not copied.
  Shared share() {
    if (auto* owned = std::get_if<std::string>(&text_)) {
      text_ = std::make_shared<const std::string>(std::move(*owned));
    }
    return std::get<Shared>(text_);
  }
  // The owned text, for a writer that takes it over; null when the body is shared.
  std::string* owned() { return std::get_if<std::string>(&text_); }

 private:
  // A kept answer's body moves as a pointer; most hops of a kept read are moves.
  std::variant<std::string, Shared> text_;
  EntityTag tag_;
};

// What a read gives that a store may keep: a Result-like value whose success is a RenderedBody.
template <class R>
concept KeepableRead = std::constructible_from<R, RenderedBody> && requires(R read) {
  { read.ok() } -> std::convertible_to<bool>;
  { *read } -> std::same_as<RenderedBody&>;
};

enum class ChangeKind { kCreated, kUpdated, kDeleted, kRolledBack };

// What a write says of itself before it runs: the kind of change, the one item it changes, and
// who makes it. The texts must outlive the write.
struct WriteIntent {
  ChangeKind kind;
  ContentKey item;
  std::string_view editor;
};

// One committed change: the item's key and, unless it was deleted, its row as stored.
struct Change {
  ChangeKind kind;
  std::string SiteID;
  std::string ID;
  std::optional<Content> record;
  std::string editor;
};

// Runs after a commit has succeeded, once for each change it made, in commit order; never for a
// write that failed or was rolled back. It runs before the writer of the change is answered, on
// the thread that committed, so it must be quick and must not write to the store itself.
using CommitHook = std::function<void(const Change&)>;

}  // namespace corvane::db

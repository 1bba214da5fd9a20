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

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// A rendered body shared by the answers a store keeps and by every reader they are handed to,
// with its gzip form once a reader has made it, so that a repeated read compresses nothing.
//
// Thread safety: text() from any thread; the gzip form is published once, by the first reader
// that keeps one, and read by any.
class SharedBody {
 public:
  explicit SharedBody(std::string text) : text_(std::move(text)) {}
  SharedBody(const SharedBody&) = delete;
  SharedBody& operator=(const SharedBody&) = delete;

  std::string_view text() const { return text_; }

  // The gzip form a reader kept, or null.
  const std::string* gzip() const {
    return gzipState_.load(std::memory_order_acquire) == kKept ? &gzip_ : nullptr;
  }
  // Keeps `gzip` (taken from the caller) as the gzip form and gives it back, unless another
  // reader keeps one at this moment or did: then null, and `gzip` is left to the caller.
  const std::string* keepGzip(std::string& gzip) const {
    std::uint8_t expected = kNone;
    if (!gzipState_.compare_exchange_strong(expected, kKeeping, std::memory_order_acquire))
      return nullptr;
    gzip_ = std::move(gzip);
    gzipState_.store(kKept, std::memory_order_release);
    return &gzip_;
  }

 private:
  static constexpr std::uint8_t kNone = 0, kKeeping = 1, kKept = 2;

  const std::string text_;
  mutable std::string gzip_;  // written once, before gzipState_ says kKept
  mutable std::atomic<std::uint8_t> gzipState_{kNone};
};

// A rendered answer body: owned by the read that made it, or shared with the answers a store keeps
// (which hand the same bytes to every reader until the item changes); with the answer's entity
// tag, when it has one, which is kept with it. It is the body as made, or its gzip form.
class RenderedBody {
 public:
  using Shared = std::shared_ptr<const SharedBody>;

  explicit RenderedBody(std::string owned) : owned_(std::move(owned)) {}
  explicit RenderedBody(Shared shared, EntityTag tag = {}) : shared_(std::move(shared)), tag_(tag) {}

  const EntityTag& tag() const { return tag_; }
  void setTag(const EntityTag& tag) { tag_ = tag; }

  // The bytes to send: the body as made, or its gzip form once toGzip() has run.
  std::string_view view() const {
    if (shared_) return gzip_ ? std::string_view(*shared_->gzip()) : shared_->text();
    return owned_;
  }
  bool gzip() const { return gzip_; }

  // Makes the body its gzip form: the one kept with a shared body when a reader made it, or what
  // compress(view()) gives (an optional text; none leaves the body as it is), which a shared body
  // then keeps for the next reader.
  template <class Compress>
  void toGzip(Compress&& compress) {
    if (gzip_) return;
    if (shared_ && shared_->gzip() != nullptr) {
      gzip_ = true;
      return;
    }
    auto made = compress(view());
    if (!made) return;
    gzip_ = true;
    if (shared_ && shared_->keepGzip(*made) != nullptr) return;
    shared_.reset();
    owned_ = std::move(*made);
  }

  // The body as a shared text, for keeping; an owned body is moved into it, not copied.
  // Precondition: the body is as made.
  Shared share() {
    if (!shared_) shared_ = std::make_shared<const SharedBody>(std::exchange(owned_, {}));
    return shared_;
  }
  // The owned text, for a writer that takes it over; null when the body is shared.
  std::string* owned() { return shared_ ? nullptr : &owned_; }

 private:
  // A kept answer's body moves as a pointer; most hops of a kept read are moves.
  std::string owned_;
  Shared shared_;
  EntityTag tag_;
  bool gzip_ = false;
};

// What a read gives that a store may keep: a Result-like value whose success is a RenderedBody.
template <class R>
concept KeepableRead = std::constructible_from<R, RenderedBody> && requires(R read) {
  { read.ok() } -> std::convertible_to<bool>;
  { *read } -> std::same_as<RenderedBody&>;
};

enum class ChangeKind { kCreated, kUpdated, kDeleted, kRolledBack };

// The name of a kind of change, as the stream's events and the webhooks' deliveries give it.
constexpr std::string_view changeKindName(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::kCreated: return "created";
    case ChangeKind::kUpdated: return "updated";
    case ChangeKind::kDeleted: return "deleted";
    case ChangeKind::kRolledBack: return "rolled_back";
  }
  return "updated";
}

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
// the thread that committed, so it must be quick and must not write to the store itself. (On
// PostgreSQL a change whose commit ended before that of an earlier one waits for it, and is
// then heard on the earlier one's thread: db/commit_order.h.)
using CommitHook = std::function<void(const Change&)>;

}  // namespace corvane::db

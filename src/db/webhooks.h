// The webhooks a store keeps and their outbox: who hears of each committed change of a site, and
// the deliveries not yet made. A change's deliveries are written by its own write, in its
// transaction (db/write_scope.h), so that a commit and its deliveries are durable together; the
// server's delivery thread (webhooks/dispatcher.h) claims them, posts them and records each
// outcome. One generic query set serves both backends, each supplying its statements
// (db/<backend>/webhook_statements.h).
//
// A webhook's secret is kept as it is: it signs every delivery, so it is needed in the clear (an
// access token's secret, which is only compared, is kept as its hash).
//
// Times in milliseconds are the delivering server's clock (next attempt, claims, when queued);
// times in seconds (created_at) are the engine's. No table of these is in any answer a store
// keeps, so their writes leave the kept answers as they are.
//
// Thread safety: a WebhookQueries holds only its handle, so it is as shareable as that handle.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "db/models.h"
#include "db/query_results.h"
#include "db/store.h"

namespace corvane::db {

// One webhook (its row of table webhooks) with what its outbox holds, for corvane-admin's list.
struct Webhook {
  std::int64_t ID = 0;
  std::string SiteID;
  std::string URL;
  std::int64_t DebounceMs = 0;  // 0: a POST for each change
  std::int64_t CreatedAt = 0;   // seconds since the Unix epoch
  std::string CreatedBy;
  std::int64_t Pending = 0;     // deliveries still to make
  std::int64_t Failed = 0;      // deliveries given up on
  std::string LastFailure;      // the error of the last one given up on; empty when none
};

// Where a webhook's deliveries go and what signs them.
struct WebhookTarget {
  std::int64_t ID = 0;
  std::string URL;
  std::string Secret;
  std::int64_t DebounceMs = 0;
};

// One delivery of the outbox: a change of one item, for one webhook.
struct Delivery {
  std::int64_t ID = 0;
  std::int64_t WebhookID = 0;
  std::string Kind;  // "created", "updated", "deleted" or "rolled_back"
  std::string SiteID;
  std::string ItemID;
  std::optional<Content> Record;  // the item as stored after the change; none after a delete
  std::string Editor;
  std::int64_t CommittedAt = 0;  // seconds since the Unix epoch
  std::int64_t QueuedAt = 0;     // milliseconds since the Unix epoch
  std::int64_t Attempts = 0;     // made before this one
};

struct CreateWebhookParams {
  std::string_view SiteID, URL, Secret;
  std::int64_t DebounceMs = 0;
  std::string_view CreatedBy;
};

// The deliveries of one change: one for each webhook of the change's site.
struct QueueDeliveriesParams {
  std::string_view Kind, SiteID, ItemID;
  const Content* Record = nullptr;  // null after a delete
  std::string_view Editor;
  std::int64_t NowMs = 0;
};

inline Status scanRecord(auto& source, WebhookTarget& row) {
  return source.scan(row.ID, row.URL, row.Secret, row.DebounceMs);
}

namespace detail {

struct WebhookRow {
  Webhook hook;
};

inline Status scanRecord(auto& source, WebhookRow& row) {
  Webhook& h = row.hook;
  return source.scan(h.ID, h.SiteID, h.URL, h.DebounceMs, h.CreatedAt, h.CreatedBy, h.Pending,
                     h.Failed, h.LastFailure);
}

struct DeliveryRow {
  Delivery delivery;
};

inline Status scanRecord(auto& source, DeliveryRow& row) {
  Delivery& d = row.delivery;
  std::int64_t hasRecord = 0;
  Content record;
  if (Status scanned = source.scan(d.ID, d.WebhookID, d.Kind, d.SiteID, d.ItemID, hasRecord,
                                   record.Value, record.Type, record.CreatedAt, record.UpdatedAt,
                                   record.LastEditedBy, d.Editor, d.CommittedAt, d.QueuedAt,
                                   d.Attempts);
      !scanned) {
    return scanned;
  }
  if (hasRecord != 0) {
    record.ID = d.ItemID;
    record.SiteID = d.SiteID;
    d.Record = std::move(record);
  }
  return Status::success();
}

struct WebhookId {
  std::int64_t ID = 0;
};

inline Status scanRecord(auto& source, WebhookId& row) { return source.scan(row.ID); }

}  // namespace detail

// The statements that are the same on both backends.
inline constexpr std::string_view kListWebhooks =
    "SELECT w.id, w.site_id, w.url, w.debounce_ms, w.created_at, w.created_by,\n"
    "  (SELECT count(*) FROM webhook_outbox o WHERE o.webhook_id = w.id AND o.state = 0),\n"
    "  (SELECT count(*) FROM webhook_outbox o WHERE o.webhook_id = w.id AND o.state = 1),\n"
    "  COALESCE((SELECT o.last_error FROM webhook_outbox o\n"
    "            WHERE o.webhook_id = w.id AND o.state = 1 ORDER BY o.id DESC LIMIT 1), '')\n"
    "FROM webhooks w\n"
    "ORDER BY w.id\n";

inline constexpr std::string_view kListWebhookTargets =
    "SELECT id, url, secret, debounce_ms FROM webhooks ORDER BY id\n";

// Statements: kCreate, kDelete, kDeleteOutbox, kQueue, kAnyDue, kClaim, kDelivered, kRetry,
// kFail (see the backends' webhook_statements.h), and kAskFirst: whether queueing first asks
// kAnyWebhook whether the site has a webhook at all, which is cheaper than an insert that finds
// none where a statement costs no round trip. Numbers are bound as decimal text, which each
// statement casts, so that the query set is the same over both backends' argument types.
template <class DBTX, class Arg, class Statements>
class BasicWebhookQueries {
 public:
  // db must outlive the query set.
  explicit BasicWebhookQueries(DBTX& db) : db_(db) {}

  // The new webhook's id.
  Result<std::int64_t> CreateWebhook(const CreateWebhookParams& arg) {
    const std::string debounce = std::to_string(arg.DebounceMs);
    const Arg args[] = {arg.SiteID, arg.URL, arg.Secret, std::string_view(debounce), arg.CreatedBy};
    auto created = queryOne<detail::WebhookId, DBTX, Arg>(db_, Statements::kCreate, args);
    if (!created) return created.error();
    return created->ID;
  }

  // Every webhook, by id.
  Result<std::vector<Webhook>> ListWebhooks() {
    auto rows = queryMany<detail::WebhookRow, DBTX, Arg>(db_, kListWebhooks, {});
    if (!rows) return rows.error();
    std::vector<Webhook> hooks;
    hooks.reserve(rows->size());
    for (detail::WebhookRow& row : *rows) hooks.push_back(std::move(row.hook));
    return hooks;
  }

  // Every webhook's target, by id.
  Result<std::vector<WebhookTarget>> ListWebhookTargets() {
    return queryMany<WebhookTarget, DBTX, Arg>(db_, kListWebhookTargets, {});
  }

  // Removes the webhook with this id and every delivery of it; the no-rows error when there is
  // none.
  Status DeleteWebhook(std::int64_t id) {
    const std::string text = std::to_string(id);
    const Arg args[] = {std::string_view(text)};
    auto deleted = queryOne<detail::WebhookId, DBTX, Arg>(db_, Statements::kDelete, args);
    if (!deleted) return deleted.error();
    return db_.ExecContext(Statements::kDeleteOutbox, args);
  }

  // Queues the change's delivery to each webhook of its site; none when the site has none. A
  // debounced webhook's delivery is due with the others it has waiting (one POST carries them),
  // or a debounce window from now when none waits. Deferred (DBTX::ExecDeferred): on PostgreSQL
  // its failure comes with the commit, which it then fails.
  Status QueueDeliveries(const QueueDeliveriesParams& arg) {
    if constexpr (Statements::kAskFirst) {
      const Arg site[] = {arg.SiteID};
      auto webhooks = queryMany<detail::WebhookId, DBTX, Arg>(db_, Statements::kAnyWebhook, site);
      if (!webhooks) return webhooks.error();
      if (webhooks->empty()) return Status::success();
    }
    const Content empty;
    const Content& record = arg.Record != nullptr ? *arg.Record : empty;
    const std::string hasRecord = arg.Record != nullptr ? "1" : "0";
    const std::string createdAt = std::to_string(record.CreatedAt);
    const std::string updatedAt = std::to_string(record.UpdatedAt);
    const std::string now = std::to_string(arg.NowMs);
    const Arg args[] = {arg.Kind,
                        arg.SiteID,
                        arg.ItemID,
                        std::string_view(hasRecord),
                        std::string_view(record.Value),
                        std::string_view(record.Type),
                        std::string_view(createdAt),
                        std::string_view(updatedAt),
                        std::string_view(record.LastEditedBy),
                        arg.Editor,
                        std::string_view(now)};
    return db_.ExecDeferred(Statements::kQueue, args);
  }

  // Whether a delivery is due at nowMs and claimed by no server.
  Result<bool> AnyDeliveryDue(std::int64_t nowMs) {
    const std::string now = std::to_string(nowMs);
    const Arg args[] = {std::string_view(now)};
    auto due = queryMany<detail::WebhookId, DBTX, Arg>(db_, Statements::kAnyDue, args);
    if (!due) return due.error();
    return !due->empty();
  }

  // Claims up to `limit` deliveries due at nowMs, until claimedUntilMs: no server claims them
  // again before then. A webhook's deliveries are made one POST at a time, in order: nothing of a
  // webhook is claimed while a claim of it is in force; of a webhook without a debounce window
  // its first delivery due, of one with a window every delivery due (its window's). The claimed
  // deliveries, by id.
  Result<std::vector<Delivery>> ClaimDeliveries(std::int64_t nowMs, std::int64_t claimedUntilMs,
                                                std::int64_t limit) {
    const std::string now = std::to_string(nowMs), until = std::to_string(claimedUntilMs),
                      most = std::to_string(limit);
    const Arg args[] = {std::string_view(now), std::string_view(until), std::string_view(most)};
    auto rows = queryMany<detail::DeliveryRow, DBTX, Arg>(db_, Statements::kClaim, args);
    if (!rows) return rows.error();
    std::vector<Delivery> claimed;
    claimed.reserve(rows->size());
    for (detail::DeliveryRow& row : *rows) claimed.push_back(std::move(row.delivery));
    std::sort(claimed.begin(), claimed.end(),
              [](const Delivery& a, const Delivery& b) { return a.ID < b.ID; });
    return claimed;
  }

  // The delivery was made (or its webhook is gone): it leaves the outbox.
  Status DeliveryDone(std::int64_t id) {
    const std::string text = std::to_string(id);
    const Arg args[] = {std::string_view(text)};
    return db_.ExecContext(Statements::kDelivered, args);
  }

  // The attempt failed with `error`: the next one is due at nextAttemptMs, by any server.
  Status RetryDelivery(std::int64_t id, std::int64_t nextAttemptMs, std::string_view error) {
    const std::string text = std::to_string(id), next = std::to_string(nextAttemptMs);
    const Arg args[] = {std::string_view(text), std::string_view(next), error};
    return db_.ExecContext(Statements::kRetry, args);
  }

  // The last attempt failed with `error`: the delivery is given up on, and shown as failed.
  Status FailDelivery(std::int64_t id, std::string_view error) {
    const std::string text = std::to_string(id);
    const Arg args[] = {std::string_view(text), error};
    return db_.ExecContext(Statements::kFail, args);
  }

 private:
  DBTX& db_;
};

}  // namespace corvane::db

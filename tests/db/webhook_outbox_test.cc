// The outbox on both backends, through the stores: a write queues one delivery for each webhook
// of its item's site, in its own transaction, and nothing when it undoes itself or fails; a
// sequence writes its item's row once; claims, retries, failures and deliveries as the delivery
// thread makes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "support/backends.h"

namespace corvane::db {
namespace {

using corvane::testing::Backend;

// Far beyond any clock: every delivery is due, every claim has run out.
constexpr std::int64_t kLater = std::int64_t{1} << 50;

class Outbox : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    store_.emplace(GetParam());
    auto opened = NewDatabase(store_->location());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    database_ = std::move(*opened);
  }

  std::int64_t addWebhook(std::string_view site, std::int64_t debounceMs = 0) {
    auto id = database_->writeWebhooks<Result<std::int64_t>>([&](auto& hooks) {
      return hooks.CreateWebhook({site, "http://127.0.0.1:9/", "secret", debounceMs, "test"});
    });
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : 0;
  }
  template <class Work>
  Status write(const WriteIntent& intent, Work&& work) {
    std::optional<Status> status;
    database_->visit([&](auto& store) { status.emplace(store.write(intent, work)); });
    return *status;
  }
  Status create(std::string_view site, std::string_view id) {
    return write({ChangeKind::kCreated, {.SiteID = site, .ID = id}, "alice"}, [&](auto& q) {
      return q.CreateContent({id, site, "v", "text", "alice"}).ok();
    });
  }
  std::vector<Delivery> claim(std::int64_t now, std::int64_t until = kLater) {
    auto claimed = database_->writeWebhooks<Result<std::vector<Delivery>>>(
        [&](auto& hooks) { return hooks.ClaimDeliveries(now, until, 100); });
    EXPECT_TRUE(claimed.ok()) << claimed.error().message();
    return claimed.ok() ? *claimed : std::vector<Delivery>();
  }
  std::vector<Webhook> listed() {
    auto hooks = database_->visit([](auto& store) { return store.webhooks().ListWebhooks(); });
    EXPECT_TRUE(hooks.ok());
    return hooks.ok() ? *hooks : std::vector<Webhook>();
  }
  // Claims and delivers until nothing is due: every delivery, in the order of the claims.
  std::vector<Delivery> drain() {
    std::vector<Delivery> all;
    for (int round = 0; round < 100; ++round) {
      std::vector<Delivery> claimed = claim(kLater, kLater + 1);
      if (claimed.empty()) break;
      for (Delivery& delivery : claimed) {
        EXPECT_TRUE(database_->writeWebhooks<Status>([&](auto& hooks) {
          return hooks.DeliveryDone(delivery.ID);
        }).ok());
        all.push_back(std::move(delivery));
      }
    }
    return all;
  }
  template <class Fn>
  void outcome(Fn&& fn) {
    ASSERT_TRUE(database_->writeWebhooks<Status>(fn).ok());
  }

  std::optional<corvane::testing::TestStore> store_;
  std::unique_ptr<Database> database_;
};

TEST_P(Outbox, AWriteQueuesADeliveryForEachWebhookOfItsSite) {
  const std::int64_t first = addWebhook("s"), second = addWebhook("s");
  addWebhook("t");
  ASSERT_TRUE(create("s", "a").ok());
  ASSERT_TRUE(create("u", "a").ok());  // a site without webhooks
  ASSERT_TRUE(write({ChangeKind::kDeleted, {.SiteID = "s", .ID = "a"}, "bob"}, [](auto& q) {
                return q.DeleteContent({"a", "s"}).ok();
              }).ok());
  // Each webhook's first, then each one's next.
  const std::vector<Delivery> claimed = drain();
  ASSERT_EQ(claimed.size(), 4u);
  const struct {
    std::int64_t webhook;
    std::string kind, editor;
    bool record;
  } expected[] = {
      {first, "created", "alice", true},
      {second, "created", "alice", true},
      {first, "deleted", "bob", false},
      {second, "deleted", "bob", false},
  };
  for (std::size_t i = 0; i < claimed.size(); ++i) {
    EXPECT_EQ(claimed[i].WebhookID, expected[i].webhook) << i;
    EXPECT_EQ(claimed[i].Kind, expected[i].kind) << i;
    EXPECT_EQ(claimed[i].Editor, expected[i].editor) << i;
    EXPECT_EQ(claimed[i].SiteID, "s") << i;
    EXPECT_EQ(claimed[i].ItemID, "a") << i;
    EXPECT_EQ(claimed[i].Record.has_value(), expected[i].record) << i;
    EXPECT_EQ(claimed[i].Attempts, 0) << i;
  }
  EXPECT_EQ(claimed[0].Record->Value, "v");
  EXPECT_EQ(claimed[0].Record->LastEditedBy, "alice");
}

TEST_P(Outbox, WorkThatUndidItselfOrFailedQueuesNothing) {
  addWebhook("s");
  ASSERT_TRUE(write({ChangeKind::kCreated, {.SiteID = "s", .ID = "a"}, "w"}, [](auto& q) {
                EXPECT_TRUE(q.CreateContent({"a", "s", "v", "text", "w"}).ok());
                return false;  // undoes the create and its delivery
              }).ok());
  ASSERT_TRUE(create("s", "b").ok());
  ASSERT_TRUE(write({ChangeKind::kCreated, {.SiteID = "s", .ID = "b"}, "w"}, [](auto& q) {
                return q.CreateContent({"b", "s", "again", "text", "w"}).ok();  // the key is taken
              }).ok());
  const std::vector<Delivery> claimed = drain();
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0].ItemID, "b");
  EXPECT_EQ(claimed[0].Record->Value, "v");
}

TEST_P(Outbox, ASequenceWritesItsItemsRowOnce) {
  addWebhook("s");
  ASSERT_TRUE(write({ChangeKind::kUpdated, {.SiteID = "s", .ID = "a"}, "w"}, [](auto& q) {
                EXPECT_TRUE(q.CreateContent({"a", "s", "v", "text", "w"}).ok());
                auto again = q.UpdateContent({"v2", "text", "w", "a", "s"});
                EXPECT_EQ(again.ok() ? std::string("written") : again.error().message(),
                          "a write sequence may change its item's row only once");
                EXPECT_FALSE(q.DeleteContent({"a", "s"}).ok());
                return true;
              }).ok());
  EXPECT_EQ(drain().size(), 1u);
}

// An update's read of its row also says whether its site has a webhook, and a site without one
// queues nothing; that answer is each sequence's own, so a webhook added between two writes has
// the second one's change.
TEST_P(Outbox, AnUpdateQueuesDeliveriesOnlyForASiteThatHasAWebhookAtItsRead) {
  addWebhook("s");
  ASSERT_TRUE(create("s", "a").ok());
  ASSERT_TRUE(create("u", "b").ok());
  const auto update = [&](std::string_view site, std::string_view id, std::string_view value) {
    return write({ChangeKind::kUpdated, {.SiteID = site, .ID = id}, "w"}, [&](auto& q) {
      auto current = q.GetContentForUpdate({id, site});
      EXPECT_TRUE(current.ok()) << current.error().message();
      return current.ok() && q.UpdateContent({value, "text", "w", id, site}).ok();
    });
  };
  ASSERT_TRUE(update("s", "a", "a2").ok());
  ASSERT_TRUE(update("u", "b", "b2").ok());
  addWebhook("u");
  ASSERT_TRUE(update("u", "b", "b3").ok());
  std::vector<std::string> delivered;
  for (const Delivery& delivery : drain()) {
    delivered.push_back(delivery.Kind + " " + delivery.ItemID + " " +
                        (delivery.Record ? delivery.Record->Value : "-"));
  }
  std::sort(delivered.begin(), delivered.end());
  EXPECT_EQ(delivered, (std::vector<std::string>{"created a v", "updated a a2", "updated b b3"}));
}

// A change whose deliveries cannot be queued is not stored: whether the failure shows at once or
// with the commit (PostgreSQL sends the queueing with it), the write does not pass for done.
TEST_P(Outbox, AChangeWhoseDeliveriesCannotBeQueuedIsNotStored) {
  addWebhook("s");
  ASSERT_TRUE(create("s", "a").ok());
  const auto sql = [&](std::string_view text) {
    database_->visit([&](auto& store) {
      Status done = store.pool().ExecContext(text, {});
      ASSERT_TRUE(done.ok()) << done.error().message();
    });
  };
  sql("ALTER TABLE webhook_outbox RENAME TO webhook_outbox_away");
  bool updated = false;
  const Status written =
      write({ChangeKind::kUpdated, {.SiteID = "s", .ID = "a"}, "w"}, [&](auto& q) {
        updated = q.UpdateContent({"v2", "text", "w", "a", "s"}).ok();
        return updated;
      });
  EXPECT_FALSE(written.ok() && updated) << "the write passed for done";
  sql("ALTER TABLE webhook_outbox_away RENAME TO webhook_outbox");
  database_->visit([&](auto& store) {
    auto row = store.queries().GetContent({"a", "s"});
    ASSERT_TRUE(row.ok()) << row.error().message();
    EXPECT_EQ(row->Value, "v");
  });
  EXPECT_EQ(drain().size(), 1u) << "the create's alone";
}

// A webhook's deliveries go one at a time: nothing of it is claimed while a claim of it holds,
// and a retry not yet due lets the next one go first. A retry is due at its time; a failed
// delivery is never claimed again and is counted with its error; a delivered one is gone.
TEST_P(Outbox, ClaimsRetriesFailuresAndDeliveries) {
  const std::int64_t hook = addWebhook("s");
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(create("s", id).ok());
  const std::int64_t now = kLater / 2;
  const auto claimOne = [&](std::int64_t at, std::int64_t until) -> std::optional<Delivery> {
    std::vector<Delivery> claimed = claim(at, until);
    EXPECT_LE(claimed.size(), 1u) << "a webhook's deliveries claimed together";
    if (claimed.empty()) return std::nullopt;
    return claimed.front();
  };
  const std::optional<Delivery> a = claimOne(now, now + 1000);
  ASSERT_TRUE(a && a->ItemID == "a");
  EXPECT_FALSE(claimOne(now + 999, now + 2000)) << "claimed while a claim of the webhook holds";
  outcome([&](auto& hooks) { return hooks.RetryDelivery(a->ID, now + 5000, "answered 500"); });
  const std::optional<Delivery> b = claimOne(now + 1, now + 1000);
  ASSERT_TRUE(b && b->ItemID == "b");
  outcome([&](auto& hooks) { return hooks.FailDelivery(b->ID, "timed out"); });
  const std::optional<Delivery> c = claimOne(now + 2, now + 1000);
  ASSERT_TRUE(c && c->ItemID == "c");
  outcome([&](auto& hooks) { return hooks.DeliveryDone(c->ID); });
  EXPECT_FALSE(claimOne(now + 4999, now + 6000)) << "a retry came early";
  const std::optional<Delivery> again = claimOne(now + 5000, now + 6000);
  ASSERT_TRUE(again && again->ID == a->ID);
  EXPECT_EQ(again->Attempts, 1);
  const std::vector<Webhook> hooks = listed();
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].ID, hook);
  EXPECT_EQ(hooks[0].Pending, 1);
  EXPECT_EQ(hooks[0].Failed, 1);
  EXPECT_EQ(hooks[0].LastFailure, "timed out");
  ASSERT_TRUE(database_->writeWebhooks<Status>([&](auto& w) { return w.DeleteWebhook(hook); }).ok());
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(claim(kLater).empty()) << "a removed webhook's deliveries stayed";
}

// A debounced webhook's deliveries queued while one waits are due with it: one claim takes them.
TEST_P(Outbox, ADebounceWindowsDeliveriesAreDueTogether) {
  constexpr std::int64_t kWindow = 3'600'000;
  addWebhook("s", kWindow);
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  ASSERT_TRUE(create("s", "a").ok());
  const std::int64_t queued = now();  // a's window ends by queued + kWindow
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(create("s", "b").ok());  // a window of its own would end 200 ms after a's
  EXPECT_TRUE(claim(queued - 1000 + kWindow).empty()) << "due before the window ended";
  EXPECT_EQ(claim(queued + 100 + kWindow).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Backends, Outbox, ::testing::ValuesIn(corvane::testing::availableBackends()),
                         [](const auto& instance) { return corvane::testing::backendName(instance.param); });

}  // namespace
}  // namespace corvane::db

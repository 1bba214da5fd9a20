// The access tokens of a store, on both backends: the query set that keeps them (only their
// hash, their sites as made, uses recorded at most once a minute) and the registry that a
// server reads them through while they change underneath it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "access/secret.h"
#include "access/token_registry.h"
#include "db/database.h"
#include "support/backends.h"

namespace corvane::access {
namespace {

using corvane::testing::Backend;

// Runs each test once per available backend, on a TestStore of its own. The helpers hide the
// difference between backends: writes go through writeTokens(), reads and raw SQL through visit(),
// and each hands back the store's own result, so a test can also expect a refusal. The database is
// declared after the store it lives in and is therefore closed first.
class AccessTokens : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    store_ = std::make_unique<corvane::testing::TestStore>(GetParam());
    auto database = db::NewDatabase(store_->location());
    ASSERT_TRUE(database.ok()) << database.error().message();
    database_ = std::move(*database);
  }

  Result<std::int64_t> create(const std::string& name, const std::vector<std::string>& sites,
                              const std::string& secret, bool readOnly = false) {
    // Only the hash goes to the store; the secret itself stays in the test.
    const std::string hash = secretSHA256(secret);
    return database_->writeTokens<Result<std::int64_t>>([&](auto& tokens) {
      return tokens.CreateAccessToken({.Name = name,
                                       .Sites = sites,
                                       .ReadOnly = readOnly,
                                       .CreatedBy = "tester",
                                       .SecretSHA256 = hash});
    });
  }
  Status revoke(std::int64_t id) {
    return database_->writeTokens<Status>(
        [id](auto& tokens) { return tokens.RevokeAccessToken(id); });
  }
  Status touch(std::int64_t id) {
    return database_->writeTokens<Status>(
        [id](auto& tokens) { return tokens.TouchAccessToken(id); });
  }
  // Raw SQL lets a test move the stored times back instead of waiting for a minute to pass.
  Status exec(std::string_view sql) {
    return database_->visit([&](auto& store) { return store.pool().ExecContext(sql, {}); });
  }

  // A failed read is recorded as a test failure and gives an empty list, so a caller that needs a
  // row uses at(0), which throws, or checks the size first.
  std::vector<db::AccessToken> list() {
    auto tokens = database_->visit([](auto& store) { return store.tokens().ListAccessTokens(); });
    EXPECT_TRUE(tokens.ok()) << tokens.error().message();
    return tokens.ok() ? *tokens : std::vector<db::AccessToken>{};
  }

  std::unique_ptr<corvane::testing::TestStore> store_;
  std::unique_ptr<db::Database> database_;
};

TEST_P(AccessTokens, AreKeptByTheirHashWithTheirSitesAndEndWhenRevoked) {
  auto madeAlice = create("alice", {"www", "blog.example.com"}, "cvt_alice");
  auto madeReader = create("reader", {"*"}, "cvt_reader", true);
  ASSERT_TRUE(madeAlice.ok() && madeReader.ok());
  const std::int64_t alice = *madeAlice, reader = *madeReader;
  // The checks below take tokens[0] for alice and tokens[1] for reader, the order in which they
  // were made.
  ASSERT_LT(alice, reader);

  std::vector<db::AccessToken> tokens = list();
  ASSERT_EQ(tokens.size(), 2u);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // The creation time can only be checked against the clock with some slack, here 5 seconds. The
  // whole-row comparison that follows then borrows the row's own value, so that all the other
  // fields can be compared at once.
  EXPECT_NEAR(static_cast<double>(tokens[0].CreatedAt), static_cast<double>(now), 5);
  EXPECT_EQ(tokens[0], (db::AccessToken{.ID = alice,
                                        .Name = "alice",
                                        .Sites = {"www", "blog.example.com"},
                                        .ReadOnly = false,
                                        .CreatedAt = tokens[0].CreatedAt,
                                        .CreatedBy = "tester",
                                        .LastUsedAt = 0,
                                        .SecretSHA256 = secretSHA256("cvt_alice")}));
  EXPECT_EQ(tokens[1].Sites, std::vector<std::string>{"*"});
  EXPECT_TRUE(tokens[1].ReadOnly);

  ASSERT_TRUE(revoke(alice).ok());
  tokens = list();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].Name, "reader");
  // An id that is already revoked and one that was never given out fail alike, with kNoRows.
  for (std::int64_t gone : {alice, reader + 100}) {
    Status again = revoke(gone);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().is(ErrorKind::kNoRows)) << again.error().message();
  }
  // A second token of one secret would leave it open which one a request names.
  EXPECT_FALSE(create("copy", {"www"}, "cvt_reader").ok());
  // The refused copy left no row behind: only reader is listed.
  EXPECT_EQ(list().size(), 1u);
}

TEST_P(AccessTokens, AUseIsRecordedAtMostOnceAMinute) {
  const std::int64_t id = create("alice", {"www"}, "cvt_alice").value();
  ASSERT_TRUE(touch(id).ok());
  const std::int64_t first = list().at(0).LastUsedAt;
  EXPECT_GT(first, 0);

  // 30 s ago: too recent for another record. 61 s ago: recorded again, now.
  ASSERT_TRUE(exec("UPDATE access_tokens SET last_used_at = last_used_at - 30").ok());
  // A touch that is too early still succeeds; it just leaves the time as the SQL set it, at first
  // - 30.
  ASSERT_TRUE(touch(id).ok());
  EXPECT_EQ(list().at(0).LastUsedAt, first - 30);
  // Together with the 30 seconds above this makes 61, just past the minute.
  ASSERT_TRUE(exec("UPDATE access_tokens SET last_used_at = last_used_at - 31").ok());
  ASSERT_TRUE(touch(id).ok());
  // Not an exact value, since the clock may have moved on since the first touch.
  EXPECT_GE(list().at(0).LastUsedAt, first);

  // A revoked token's use is not recorded.
  ASSERT_TRUE(exec("UPDATE access_tokens SET last_used_at = 0").ok());
  ASSERT_TRUE(revoke(id).ok());
  // Touching a revoked token is no error, so only the stored time can show that nothing was
  // recorded.
  ASSERT_TRUE(touch(id).ok());
  // Revoked tokens are not listed; clearing the mark brings the row back so that its time can be
  // read.
  ASSERT_TRUE(exec("UPDATE access_tokens SET revoked_at = 0").ok());
  EXPECT_EQ(list().at(0).LastUsedAt, 0);
}

// Waits at most two seconds for done().
bool eventually(const std::function<bool()>& done) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // The condition is tried before the deadline is looked at, so one that already holds returns at
  // once, without a sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_P(AccessTokens, TheRegistryFollowsTheStoreAndRecordsUses) {
  // Made before the registry starts, so that the first lookups need no eventually().
  const std::int64_t kept = create("kept", {"www"}, "cvt_kept").value();
  auto registry = TokenRegistry::start(*database_, std::chrono::milliseconds(10));
  ASSERT_TRUE(registry.ok()) << registry.error().message();
  TokenRegistry& tokens = **registry;
  // Read before start returned: on at once.
  EXPECT_TRUE(tokens.enabled());
  // Held on to until the end of the test, both to compare the object's identity after a refresh
  // and to show that a lookup hands out shared ownership.
  std::shared_ptr<const Token> found = tokens.find("cvt_kept");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "kept");
  EXPECT_TRUE(found->covers("www"));
  EXPECT_FALSE(found->covers("blog"));
  // The whole secret must match: one character less finds nothing.
  EXPECT_EQ(tokens.find("cvt_kep"), nullptr);
  EXPECT_EQ(tokens.find(secretSHA256("cvt_kept")), nullptr);  // the hash is no secret
  // Polled, because the use need not have reached the store by the time find() returns.
  EXPECT_TRUE(eventually([&] { return list().at(0).LastUsedAt > 0; }));

  const std::int64_t added = create("added", {"*"}, "cvt_added", true).value();
  ASSERT_TRUE(eventually([&] { return tokens.find("cvt_added") != nullptr; }));
  // The site "*" covers a name that no list mentions.
  EXPECT_TRUE(tokens.find("cvt_added")->covers("any site"));
  EXPECT_TRUE(tokens.find("cvt_added")->readOnly);
  // A token already held is the same object after a refresh that changed others.
  EXPECT_EQ(tokens.find("cvt_kept"), found);

  // The tokens are revoked one by one: with one left the registry must stay enabled, and only the
  // end of the last one turns it off.
  ASSERT_TRUE(revoke(kept).ok());
  EXPECT_TRUE(eventually([&] { return tokens.find("cvt_kept") == nullptr; }));
  EXPECT_TRUE(tokens.enabled());
  ASSERT_TRUE(revoke(added).ok());
  EXPECT_TRUE(eventually([&] { return !tokens.enabled(); }));
  EXPECT_EQ(tokens.find("cvt_added"), nullptr);
}

// Names each instance after its backend, so that a failure says which one it was.
INSTANTIATE_TEST_SUITE_P(Backends, AccessTokens,
                         ::testing::ValuesIn(corvane::testing::availableBackends()),
                         [](const auto& instance) {
                           return corvane::testing::backendName(instance.param);
                         });

}  // namespace
}  // namespace corvane::access

// The access tokens in force, as requests see them. The registry reads them from the store when it
// starts and again every tuning::kTokenRefreshInterval on a thread of its own, so that a token made
// or revoked by corvane-admin or through any server of the store takes effect within a second,
// without a restart, and no request waits for the store to learn who is calling. A presented
// secret is looked up by its SHA-256, so no comparison of secrets can leak their text by its
// timing; the registry never holds a secret.
//
// The same thread records in the store when each token was last used: a use queues its token at
// most once a minute, and the store's statement refuses a second record within the minute from
// any server.
//
// Thread safety: enabled() and find() may be called from any number of threads at once; they take
// no lock while the tokens in force stay the same.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/tuning.h"
#include "db/database.h"

namespace corvane::access {

// A token in force, as a request needs it.
struct Token {
  std::int64_t id = 0;
  std::string name;  // the editor its writes are recorded as
  std::vector<std::string> sites;
  bool readOnly = false;

  // Whether the token is for `site`: it lists it, or it lists "*".
  bool covers(std::string_view site) const;
};

class TokenRegistry {
 public:
  // Reads the tokens in force from `database`, which must outlive the registry, and starts the
  // thread that keeps them current. The store's error when the first read fails.
  static Result<std::unique_ptr<TokenRegistry>> start(
      const db::Database& database,
      std::chrono::milliseconds refreshInterval = tuning::kTokenRefreshInterval);

  // Records the uses not yet recorded and stops the thread; before the store closes.
  ~TokenRegistry();
  TokenRegistry(const TokenRegistry&) = delete;
  TokenRegistry& operator=(const TokenRegistry&) = delete;

  // Whether a token is in force: while one is, access control is on.
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }

  // The token in force whose secret is `secret`, or null; its use is recorded.
  std::shared_ptr<const Token> find(std::string_view secret);

 private:
  struct Entry {
    Token token;
    std::atomic<std::int64_t> nextRecordedUse{0};  // steady-clock seconds
  };
  struct Snapshot {
    std::unordered_map<std::string, std::shared_ptr<Entry>> bySecretSHA256;
  };

  TokenRegistry(const db::Database& database, std::chrono::milliseconds refreshInterval)
      : database_(database), refreshInterval_(refreshInterval) {}

  // Reads the tokens in force and publishes them; entries of tokens already known are kept, with
  // their record of use.
  Status refresh() CORVANE_EXCLUDES(mu_);
  void publish(std::shared_ptr<const Snapshot> snapshot) CORVANE_EXCLUDES(mu_);
  // The snapshot in force, as this thread last took it while it is still the one published.
  const Snapshot& current() const CORVANE_EXCLUDES(mu_);
  void recordUses() CORVANE_EXCLUDES(mu_);
  void refreshLoop() CORVANE_EXCLUDES(mu_);

  const db::Database& database_;
  const std::chrono::milliseconds refreshInterval_;
  std::atomic<bool> enabled_{false};
  // Each snapshot published anywhere in the process gets a number of its own, so that a thread's
  // kept snapshot is known current by one load.
  std::atomic<std::uint64_t> generation_{0};

  mutable Mutex mu_;
  std::shared_ptr<const Snapshot> snapshot_ CORVANE_GUARDED_BY(mu_);
  std::vector<std::int64_t> usedTokens_ CORVANE_GUARDED_BY(mu_);  // uses to record
  bool stopping_ CORVANE_GUARDED_BY(mu_) = false;
  bool refreshFailing_ = false;  // the refresher's own
  CondVar stop_;
  std::thread refresher_;  // started last, after every member it uses
};

}  // namespace corvane::access

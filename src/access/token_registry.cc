/*
 * Serves token lookups from an immutable snapshot that a background thread rebuilds from the
 * store. refresh() reads the rows and hands a changed set to publish(), which swaps the snapshot
 * and its generation under mu_; current() compares that number with the calling thread's copy and
 * locks only when it moved. Uses flow the other way: find() queues ids, and the refresher writes
 * them before each refresh and once more on stopping. The first refresh must succeed before find()
 * is called, since current() dereferences the snapshot.
 */
#include "access/token_registry.h"

#include <algorithm>
#include <utility>

#include "access/secret.h"
#include "base/logger.h"

namespace corvane::access {
namespace {

std::int64_t steadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::int64_t kSecondsBetweenRecordedUses = 60;

// Shared by all registries because current() keeps one copy per thread, not per registry: with
// separate counters, two registries could both reach 3 and a thread would use the wrong snapshot.
// Published numbers start at 1, so a new thread's 0 matches none.
std::atomic<std::uint64_t> lastGeneration{0};

}  // namespace

bool Token::covers(std::string_view site) const {
  return std::any_of(sites.begin(), sites.end(),
                     [site](const std::string& listed) { return listed == "*" || listed == site; });
}

Result<std::unique_ptr<TokenRegistry>> TokenRegistry::start(
    const db::Database& database, std::chrono::milliseconds refreshInterval) {
  std::unique_ptr<TokenRegistry> registry(new TokenRegistry(database, refreshInterval));
  if (Status read = registry->refresh(); !read) return read.error();
  registry->refresher_ = std::thread([raw = registry.get()] { raw->refreshLoop(); });
  return registry;
}

TokenRegistry::~TokenRegistry() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  stop_.notifyAll();
  // Not joinable when the first refresh failed in start(), as no thread was started.
  if (refresher_.joinable()) refresher_.join();
}

std::shared_ptr<const Token> TokenRegistry::find(std::string_view secret) {
  const Snapshot& snapshot = current();
  const auto found = snapshot.bySecretSHA256.find(secretSHA256(secret));
  if (found == snapshot.bySecretSHA256.end()) return nullptr;
  const std::shared_ptr<Entry>& entry = found->second;
  const std::int64_t now = steadySeconds();
  std::int64_t next = entry->nextRecordedUse.load(std::memory_order_relaxed);
  // Of several threads racing here one wins the exchange and queues the id. A use at second 100
  // moves the mark to 160, so uses from 100 to 159 skip the lock.
  if (now >= next && entry->nextRecordedUse.compare_exchange_strong(
                         next, now + kSecondsBetweenRecordedUses, std::memory_order_relaxed)) {
    MutexLock lock(mu_);
    usedTokens_.push_back(entry->token.id);
  }
  // Shares ownership of the whole entry while pointing at its token, so a request can finish with
  // a token that a later snapshot drops.
  return std::shared_ptr<const Token>(entry, &entry->token);
}

const TokenRegistry::Snapshot& TokenRegistry::current() const {
  struct Kept {
    std::uint64_t generation = 0;
    std::shared_ptr<const Snapshot> snapshot;
  };
  thread_local Kept kept;
  if (kept.generation != generation_.load(std::memory_order_acquire)) {
    MutexLock lock(mu_);
    kept.snapshot = snapshot_;
    kept.generation = generation_.load(std::memory_order_relaxed);
  }
  return *kept.snapshot;
}

void TokenRegistry::publish(std::shared_ptr<const Snapshot> snapshot) {
  const bool enabled = !snapshot->bySecretSHA256.empty();
  {
    MutexLock lock(mu_);
    snapshot_ = std::move(snapshot);
    generation_.store(lastGeneration.fetch_add(1, std::memory_order_relaxed) + 1,
                      std::memory_order_release);
  }
  if (enabled_.exchange(enabled, std::memory_order_acq_rel) != enabled) {
    logLine(enabled ? "Access control is on: writes need a token"
                    : "Access control is off: no token is in force");
  }
}

Status TokenRegistry::refresh() {
  auto tokens = database_.visit(
      [](auto& store) -> Result<std::vector<db::AccessToken>> {
        return store.tokens().ListAccessTokens();
      });
  if (!tokens) return tokens.error().wrap("failed to read access tokens");

  std::shared_ptr<const Snapshot> previous;
  {
    MutexLock lock(mu_);
    previous = snapshot_;
  }
  std::unordered_map<std::int64_t, std::shared_ptr<Entry>> known;
  if (previous) {
    for (const auto& [hash, entry] : previous->bySecretSHA256) {
      known.emplace(entry->token.id, entry);
    }
  }
  auto next = std::make_shared<Snapshot>();
  // A smaller set shows in the size; a new id sets the flag below. One token revoked and another
  // made leaves the size equal, but the new id still publishes.
  bool changed = previous == nullptr || previous->bySecretSHA256.size() != tokens->size();
  for (db::AccessToken& row : *tokens) {
    std::shared_ptr<Entry>& entry = known[row.ID];
    // A token's row changes only when it is revoked, so a known id is the same token.
    if (!entry) {
      entry = std::make_shared<Entry>();
      entry->token = {.id = row.ID,
                      .name = std::move(row.Name),
                      .sites = std::move(row.Sites),
                      .readOnly = row.ReadOnly};
      changed = true;
    }
    next->bySecretSHA256.emplace(std::move(row.SecretSHA256), entry);
  }
  if (changed) publish(std::move(next));
  return Status::success();
}

void TokenRegistry::recordUses() {
  std::vector<std::int64_t> used;
  {
    MutexLock lock(mu_);
    used.swap(usedTokens_);
  }
  if (used.empty()) return;
  Status recorded = database_.writeTokens<Status>([&used](auto& tokens) {
    for (std::int64_t id : used) {
      if (Status touched = tokens.TouchAccessToken(id); !touched) return touched;
    }
    return Status::success();
  });
  if (!recorded) {
    logLine("Failed to record the use of access tokens: " + recorded.error().message());
  }
}

void TokenRegistry::refreshLoop() {
  while (true) {
    {
      MutexLock lock(mu_);
      // Checked before the wait too: a stop signalled while this thread was busy below woke
      // nobody, and waiting would then delay the destructor by a full interval.
      if (stopping_) break;
      stop_.waitFor(mu_, refreshInterval_);
      if (stopping_) break;
    }
    recordUses();
    Status refreshed = refresh();
    if (!refreshed && !refreshFailing_) {
      logLine("Keeping the access tokens read before: " + refreshed.error().message());
    } else if (refreshed && refreshFailing_) {
      logLine("Access tokens read again");
    }
    // Remembered so that an outage logs one line when it begins and one when it ends, not one per
    // interval.
    refreshFailing_ = !refreshed;
  }
  recordUses();
}

}  // namespace corvane::access

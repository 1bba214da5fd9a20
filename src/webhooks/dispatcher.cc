/*
 * Runs one thread that alternates between polling the store for due deliveries and driving the
 * sender until POSTs end or the next poll is due. Claimed deliveries go through startClaimed to
 * startPost, which files them in inFlight_ under a tag; the sender reports the end of a POST by
 * that tag, and record uses it to find the deliveries, store their outcome and claim more in the
 * same write. Failures of the store are logged and go no further, because a claim that runs out
 * makes its delivery available again.
 */
#include "webhooks/dispatcher.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/logger.h"
#include "webhooks/payload.h"
#include "webhooks/signature.h"

namespace corvane::webhooks {
namespace {

// Wall-clock time, because it is compared with times kept in the store, such as QueuedAt. The poll
// schedule in loop uses the steady clock instead, which changes to the system time do not move.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<std::unique_ptr<Dispatcher>> Dispatcher::start(const db::Database& database,
                                                      const DeliverySettings& settings) {
  Result<std::unique_ptr<Sender>> sender = Sender::open(settings.timeout);
  if (!sender) return sender.error();
  return std::unique_ptr<Dispatcher>(new Dispatcher(database, settings, std::move(*sender)));
}

// Members are initialised in the order of their declaration, so everything loop() reads exists
// before the thread starts.
Dispatcher::Dispatcher(const db::Database& database, const DeliverySettings& settings,
                       std::unique_ptr<Sender> sender)
    : database_(database),
      settings_(settings),
      sender_(std::move(sender)),
      thread_([this] { loop(); }) {}

Dispatcher::~Dispatcher() {
  // Set before the wake-up: a thread woken first could still read false and wait again. Relaxed
  // order is enough, as the flag publishes no other data.
  stopping_.store(true, std::memory_order_relaxed);
  sender_->wake();  // a wake-up before the thread waits ends its next wait at once
  thread_.join();
}

void Dispatcher::loop() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point nextPoll = Clock::now();
  while (!stopping_.load(std::memory_order_relaxed)) {
    if (Clock::now() >= nextPoll) {
      claimAndStart(nowMs());
      nextPoll = Clock::now() + settings_.pollInterval;
    }
    // Negative when the claim took longer than the poll interval, hence the clamp to 0 below.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextPoll - Clock::now());
    const std::vector<Ended> ended = sender_->run(std::max(wait, std::chrono::milliseconds(0)));
    if (!ended.empty()) record(ended, nowMs(), true);
  }
}

void Dispatcher::logFailure(std::string_view what, const Error& error) {
  std::string line = "Webhooks: " + std::string(what) + ": " + error.message();
  if (line == lastFailure_) return;
  logLine(line);
  lastFailure_ = std::move(line);
}

// At the cap the poll is skipped; record claims again as soon as a POST ends.
void Dispatcher::claimAndStart(std::int64_t now) {
  if (sender_->inFlight() >= tuning::kWebhookMaxInFlight) return;
  // A read first, so that a poll that finds nothing due (most of them) writes nothing.
  Result<bool> due =
      database_.visit([&](auto& store) { return store.deliveryReads().AnyDeliveryDue(now); });
  if (!due) return logFailure("failed to read the outbox", due.error());
  // The store answered, so a failure seen before is logged again if it comes back.
  lastFailure_.clear();
  if (!*due) return;
  const std::int64_t limit = claimLimit();
  auto claimed = database_.writeWebhooks<Result<std::vector<db::Delivery>>>(
      [&](auto& hooks) { return claim(hooks, now, limit); });
  if (!claimed) return logFailure("failed to claim deliveries", claimed.error());
  startClaimed(std::move(*claimed), now);
}

std::int64_t Dispatcher::claimLimit() const {
  // Capped so that the unsigned subtraction below cannot wrap. With a cap of 32, a batch of 10 and
  // 30 in flight, for example, the limit is 2.
  const std::size_t busy = std::min(sender_->inFlight(), tuning::kWebhookMaxInFlight);
  return static_cast<std::int64_t>(
      std::min(tuning::kWebhookClaimBatch, tuning::kWebhookMaxInFlight - busy));
}

template <class WebhookQueries>
Result<std::vector<db::Delivery>> Dispatcher::claim(WebhookQueries& hooks, std::int64_t now,
                                                    std::int64_t limit) const {
  if (limit == 0) return std::vector<db::Delivery>();
  // The claim lasts a multiple of the POST timeout; with a timeout of 10,000 ms and a factor of 3,
  // it would run out 30,000 ms after now.
  const std::int64_t claimFor = settings_.timeout.count() * tuning::kWebhookClaimTimeouts;
  return hooks.ClaimDeliveries(now, now + claimFor, limit);
}

void Dispatcher::startClaimed(std::vector<db::Delivery> claimed, std::int64_t now) {
  if (claimed.empty()) return;
  // Read after the claim, so that a webhook removed before it is known to be gone.
  auto targets =
      database_.visit([](auto& store) { return store.deliveryReads().ListWebhookTargets(); });
  // The deliveries stay claimed here and are taken up again once their claims run out.
  if (!targets) return logFailure("failed to read the webhooks", targets.error());

  // The pointers lead into *targets, which must stay unchanged until the last startPost below.
  std::map<std::int64_t, const db::WebhookTarget*> byId;
  for (const db::WebhookTarget& target : *targets) byId.emplace(target.ID, &target);
  std::map<std::int64_t, std::vector<db::Delivery>> windows;  // of debounced webhooks
  std::vector<std::int64_t> gone;
  for (db::Delivery& delivery : claimed) {
    const auto target = byId.find(delivery.WebhookID);
    if (target == byId.end()) {
      gone.push_back(delivery.ID);
    } else if (target->second->DebounceMs == 0) {
      std::vector<db::Delivery> one;
      one.push_back(std::move(delivery));
      startPost(*target->second, std::move(one), now);
    } else {
      windows[delivery.WebhookID].push_back(std::move(delivery));
    }
  }
  // Each key of windows was found in byId above, so this lookup never inserts a null pointer.
  for (auto& [webhook, deliveries] : windows) startPost(*byId[webhook], std::move(deliveries), now);
  if (gone.empty()) return;
  Status dropped = database_.writeWebhooks<Status>([&](auto& hooks) -> Status {
    for (std::int64_t id : gone) {
      if (Status done = hooks.DeliveryDone(id); !done) return done;
    }
    return Status::success();
  });
  if (!dropped) logFailure("failed to drop the deliveries of removed webhooks", dropped.error());
}

// Needs at least one delivery: front() is read here and again in record. Without a debounce window
// the body is a single event, otherwise a list of all the deliveries.
void Dispatcher::startPost(const db::WebhookTarget& target, std::vector<db::Delivery> deliveries,
                           std::int64_t now) {
  std::string body;
  const bool rendered = target.DebounceMs == 0 ? appendEvent(body, deliveries.front())
                                               : appendEventList(body, deliveries);
  const std::uint64_t tag = nextTag_++;
  Post post{tag, target.URL, std::move(body), {}};
  // Signs post.body, since body has been moved from. The time goes from milliseconds to whole
  // seconds: 5,999 becomes 5.
  if (rendered) post.signature = signatureOf(target.Secret, now / 1000, post.body);
  // Filed before either path below, because record skips a tag it cannot find.
  inFlight_.emplace(tag, InFlight{std::move(deliveries)});
  if (!rendered) {
    // A time outside the years 0 to 9999 cannot be written; no retry would write it either.
    record({Ended{tag, Error("its times cannot be written as JSON")}}, now, false);
    return;
  }
  sender_->start(std::move(post));
}

std::optional<std::int64_t> Dispatcher::retryAt(const db::Delivery& delivery,
                                                std::int64_t now) const {
  std::int64_t delay = settings_.retryDelay.count();
  // Doubles once per earlier attempt: from 1,000 ms, three attempts give 8,000 ms, which a maximum
  // of 6,000 would cut to 6,000. Stopping at the maximum also keeps a large count from overflowing
  // the delay.
  for (std::int64_t i = 0; i < delivery.Attempts && delay < tuning::kWebhookMaxRetryDelay.count(); ++i) {
    delay *= 2;
  }
  delay = std::min(delay, tuning::kWebhookMaxRetryDelay.count());
  const std::int64_t at = now + delay;
  // Measured at the time of the retry, not at now; a retry that falls exactly on the limit is
  // still made.
  if (at > delivery.QueuedAt + settings_.retryFor.count()) return std::nullopt;
  return at;
}

void Dispatcher::record(const std::vector<Ended>& ended, std::int64_t now, bool claimNext) {
  std::vector<std::pair<InFlight, const Ended*>> finished;
  for (const Ended& end : ended) {
    auto found = inFlight_.find(end.tag);
    if (found == inFlight_.end()) continue;
    // The deliveries leave the map even if the write below fails; the pointer stays good because
    // ended outlives this call.
    finished.emplace_back(std::move(found->second), &end);
    inFlight_.erase(found);
  }
  // The webhooks whose POSTs ended may have their next deliveries due: they are claimed in the
  // same write, one commit for both.
  std::vector<db::Delivery> claimed;
  const std::int64_t limit = claimNext ? claimLimit() : 0;
  Status recorded = database_.writeWebhooks<Status>([&](auto& hooks) -> Status {
    for (const auto& [post, end] : finished) {
      // Each delivery of a shared POST is judged by its own attempts and age, so after one failure
      // some may be retried and others given up on.
      for (const db::Delivery& delivery : post.deliveries) {
        Status done = Status::success();
        if (end->outcome) {
          done = hooks.DeliveryDone(delivery.ID);
        } else if (const std::optional<std::int64_t> at = retryAt(delivery, now)) {
          done = hooks.RetryDelivery(delivery.ID, *at, end->outcome.error().message());
        } else {
          done = hooks.FailDelivery(delivery.ID, end->outcome.error().message());
        }
        if (!done) return done;
      }
    }
    // After the outcomes, since a webhook's next delivery cannot be claimed while its previous one
    // still is. An error here fails the whole write.
    auto next = claim(hooks, now, limit);
    if (!next) return next.error();
    claimed = std::move(*next);
    return Status::success();
  });
  // Unrecorded, the deliveries are made again once their claims run out: at least once.
  if (!recorded) logFailure("failed to record deliveries", recorded.error());
  for (const auto& [post, end] : finished) {
    if (end->outcome) continue;
    logLine("Webhooks: delivery " + std::to_string(post.deliveries.front().ID) + " of webhook " +
            std::to_string(post.deliveries.front().WebhookID) + " failed: " +
            end->outcome.error().message());
  }
  // Only after a successful write, as otherwise the claims are not held. When startPost called
  // with claimNext false, claimed is empty and the recursion ends here.
  if (recorded) startClaimed(std::move(claimed), now);
}

}  // namespace corvane::webhooks

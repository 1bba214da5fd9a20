// The delivery of webhooks: one thread per server process that finds the deliveries due in the
// store's outbox (db/webhooks.h), claims them, POSTs them signed (webhooks/sender.h,
// webhooks/signature.h) and records how each ended. Writes never wait for it: a change's
// deliveries are queued by its own write, in its transaction, and this thread takes them from
// there, so a delivery survives a crash of the server (it is made once a server of the store runs
// again) and a slow or dead receiver delays nothing but its own deliveries.
//
// Every server of a store may run this thread: a claim (a column, claimed_until) makes each
// delivery one server's for a while, so each is made by one server at a time. A delivery is made
// at least once: a server that dies between the POST and the record of its end leaves it to be
// made again once its claim has run out.
//
// A webhook's deliveries are posted one at a time, in the order of their ids, also through
// several servers (a claim of a webhook's delivery keeps every server from its others), so a
// receiver is never sent a burst at once, and one that hangs holds one POST of its own and none
// of another webhook's. A delivery whose retry is not
// yet due lets the webhook's next one go first.
//
// A failed delivery (no 2xx answer, a refused connection, the timeout) is retried with
// exponential back-off until its change is retryFor old, and then kept as failed, for
// corvane-admin's webhook list. A webhook with a debounce window gets the changes of a window in
// one POST.
//
// Thread safety: start() and the destructor from one thread; the thread is the dispatcher's own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/tuning.h"
#include "db/database.h"
#include "webhooks/delivery_settings.h"
#include "webhooks/sender.h"

namespace corvane::webhooks {

class Dispatcher {
 public:
  // Starts the thread over `database`, which must outlive the dispatcher. An error when libcurl
  // cannot be set up.
  static Result<std::unique_ptr<Dispatcher>> start(const db::Database& database,
                                                   const DeliverySettings& settings);
  // Stops the thread, before the store closes. POSTs in flight are dropped unrecorded: their
  // deliveries are made again once their claims run out.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

 private:
  // The deliveries of one POST.
  struct InFlight {
    std::vector<db::Delivery> deliveries;
  };

  Dispatcher(const db::Database& database, const DeliverySettings& settings,
             std::unique_ptr<Sender> sender);

  void loop();
  // Claims what is due and starts its POSTs.
  void claimAndStart(std::int64_t nowMs);
  // How many deliveries a claim may take beside the POSTs in flight.
  std::int64_t claimLimit() const;
  // Claims up to `limit` deliveries due, in the caller's write (on SQLite the writer's thread:
  // it reads nothing of the dispatcher's but its settings).
  template <class WebhookQueries>
  Result<std::vector<db::Delivery>> claim(WebhookQueries& hooks, std::int64_t nowMs,
                                          std::int64_t limit) const;
  // Starts the POSTs of claimed deliveries.
  void startClaimed(std::vector<db::Delivery> claimed, std::int64_t nowMs);
  void startPost(const db::WebhookTarget& target, std::vector<db::Delivery> deliveries,
                 std::int64_t nowMs);
  // Records how the POSTs ended, in one write, which with claimNext also claims what is due
  // (the next deliveries of those webhooks) and starts it.
  void record(const std::vector<Ended>& ended, std::int64_t nowMs, bool claimNext);
  // Logs a failure of the store, once while it repeats: a store that is down fails every poll.
  void logFailure(std::string_view what, const Error& error);
  // When a delivery that failed with `attempts` made before is due again; nullopt: given up on.
  std::optional<std::int64_t> retryAt(const db::Delivery& delivery, std::int64_t nowMs) const;

  const db::Database& database_;
  const DeliverySettings settings_;
  std::unique_ptr<Sender> sender_;
  std::map<std::uint64_t, InFlight> inFlight_;  // by the POST's tag; the thread's own
  std::uint64_t nextTag_ = 0;
  std::string lastFailure_;  // the line last logged of a failing store; empty once a poll succeeds
  std::atomic<bool> stopping_{false};
  std::thread thread_;  // started last
};

}  // namespace corvane::webhooks

/*
 * Lends a loop's connections to its writes, one holder at a time. take() finds the thread's
 * object, takeHere() pops a free slot or parks the fiber in a queue, and ready() checks or opens
 * the slot's connection. The destructor of Held passes the slot to the first fiber waiting, or
 * else back to the free list.
 */
#include "db/postgresql/loop_writes.h"

#include <boost/asio/post.hpp>
#include <utility>

#include "base/tuning.h"
#include "base/waiting.h"

namespace corvane::db::postgresql {
namespace {

namespace asio = boost::asio;

thread_local LoopWrites* ofThisThread = nullptr;

Error gaveUp(std::string message) {
  waiting::giveUp();
  return Error(ErrorKind::kGaveUp, std::move(message));
}

}  // namespace

struct LoopWrites::Slot {
  explicit Slot(asio::io_context& loop) : socket(loop) {}

  // The connection waits in the socket, so it is destroyed first, as the order of the members also
  // ensures.
  void close() {
    conn.reset();
    socket.close();
  }

  LoopSocket socket;  // the connection waits in it, so it goes last
  std::unique_ptr<Connection> conn;
};

LoopWrites::LoopWrites(asio::io_context& loop, const ConnectSettings& settings,
                       std::size_t connections, std::function<void()> broke)
    : loop_(loop), settings_(settings), broke_(std::move(broke)) {
  for (std::size_t i = 0; i < connections; ++i) {
    slots_.push_back(std::make_unique<Slot>(loop));
    free_.push_back(slots_.back().get());
  }
  ofThisThread = this;
}

LoopWrites::~LoopWrites() { ofThisThread = nullptr; }

LoopWrites::Held::~Held() {
  if (slot_ != nullptr) owner_->giveBack(*slot_);
}

Connection& LoopWrites::Held::connection() const { return *slot_->conn; }

Result<LoopWrites::Held> LoopWrites::take() {
  if (ofThisThread == nullptr || !fiber::inFiber()) return Held();
  return ofThisThread->takeHere();
}

Result<LoopWrites::Held> LoopWrites::takeHere() {
  if (waiting::gaveUp()) return Error(ErrorKind::kGaveUp, "the attempt has given up");
  Slot* slot = nullptr;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    Waiter waiter;
    waiting_.push_back(&waiter);
    fiber::park(waiter.parked);
    slot = waiter.slot;
  }
  if (!ready(*slot)) {
    // Given back even without a connection, or the slot would be lost and the writes queued for it
    // would stay parked.
    giveBack(*slot);
    return gaveUp("the event loop's connection to the store is not open");
  }
  return Held(*this, *slot);
}

bool LoopWrites::ready(Slot& slot) {
  // An idle connection that the server dropped meanwhile shows here, before it is used.
  if (slot.conn && slot.conn->reusable()) return true;
  if (slot.conn) {
    slot.close();
    broke_();
  }
  const auto now = std::chrono::steady_clock::now();
  // One time serves all slots: after a failed open none tries again until it passes, while slots
  // with a reusable connection go on serving.
  if (now < nextOpen_) return false;
  Result<std::unique_ptr<Connection>> opened = slot.socket.connect(settings_);
  if (opened) {
    slot.conn = std::move(*opened);
    return true;
  }
  slot.close();
  // The clock is read anew because connect() may have parked for long; the delay counts from the
  // failure.
  nextOpen_ = std::chrono::steady_clock::now() + tuning::kPostgreSQLReopenDelay;
  return false;
}

void LoopWrites::giveBack(Slot& slot) {
  if (waiting_.empty()) {
    free_.push_back(&slot);
    return;
  }
  Waiter* next = waiting_.front();
  waiting_.pop_front();
  // Handed over directly, not through free_, so that a write arriving before the posted resume
  // runs cannot take the slot.
  next->slot = &slot;
  // From the loop: this runs inside a fiber, which cannot resume another.
  asio::post(loop_, [next] { next->parked.resume(); });
}

}  // namespace corvane::db::postgresql

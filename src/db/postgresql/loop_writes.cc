#include "db/postgresql/loop_writes.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <utility>

#include "base/tuning.h"
#include "base/waiting.h"

namespace corvane::db::postgresql {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

thread_local LoopWrites* ofThisThread = nullptr;

Error gaveUp(std::string message) {
  waiting::giveUp();
  return Error(ErrorKind::kGaveUp, std::move(message));
}

}  // namespace

// One connection and the reactor's watch of its socket, through a duplicate of libpq's
// descriptor (as a pipeline's: libpq closes its own when the connection breaks).
struct LoopWrites::Slot final : SocketWait {
  explicit Slot(asio::io_context& loop) : socket(loop) {}

  bool wait(int libpqSocket, For what) override {
    // While it connects libpq may replace its socket (for another address, or a retry without
    // TLS), even under the same number, so the watch is made afresh each time.
    if ((connecting || !socket.is_open()) && !watch(libpqSocket)) return false;
    // The reactor reports only what arrives after it began to wait, so what is there already
    // is looked for first.
    pollfd ready{socket.native_handle(),
                 static_cast<short>(what == For::kReading ? POLLIN : POLLOUT), 0};
    if (::poll(&ready, 1, 0) > 0) return true;
    fiber::Parked parked;
    error_code failed;
    socket.async_wait(what == For::kReading ? asio::posix::descriptor_base::wait_read
                                            : asio::posix::descriptor_base::wait_write,
                      [&](error_code ec) {
                        failed = ec;
                        parked.resume();
                      });
    fiber::park(parked);
    return !failed;
  }

  bool watch(int libpqSocket) {
    error_code failed;
    socket.close(failed);
    const int watched = ::fcntl(libpqSocket, F_DUPFD_CLOEXEC, 0);
    if (watched < 0) return false;
    socket.assign(watched, failed);
    if (failed) ::close(watched);
    return !failed;
  }

  void close() {
    error_code ignored;
    socket.close(ignored);
    conn.reset();
  }

  std::unique_ptr<Connection> conn;
  asio::posix::stream_descriptor socket;
  bool connecting = false;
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
  if (now < nextOpen_) return false;
  slot.connecting = true;
  Result<std::unique_ptr<Connection>> opened = Connection::open(settings_, slot);
  slot.connecting = false;
  if (opened && slot.watch(PQsocket((*opened)->handle()))) {
    slot.conn = std::move(*opened);
    return true;
  }
  slot.close();
  nextOpen_ = std::chrono::steady_clock::now() + tuning::kPostgreSQLReopenDelay;
  return false;
}

void LoopWrites::giveBack(Slot& slot) {
  if (slot.conn && !slot.conn->reusable()) {
    slot.close();
    broke_();
  }
  if (waiting_.empty()) {
    free_.push_back(&slot);
    return;
  }
  Waiter* next = waiting_.front();
  waiting_.pop_front();
  next->slot = &slot;
  // From the loop: this runs inside a fiber, which cannot resume another.
  asio::post(loop_, [next] { next->parked.resume(); });
}

}  // namespace corvane::db::postgresql

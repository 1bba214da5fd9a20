#include "db/postgresql/pipeline.h"

#include <poll.h>

#include <boost/asio/post.hpp>
#include <utility>

#include "base/tuning.h"
#include "base/waiting.h"

namespace corvane::db::postgresql {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Whether the socket has bytes that libpq has not read.
bool hasInput(PGconn* conn) {
  pollfd socket{PQsocket(conn), POLLIN, 0};
  return ::poll(&socket, 1, 0) > 0;
}

Error gaveUp(std::string message) {
  waiting::giveUp();
  return Error(ErrorKind::kGaveUp, std::move(message));
}

}  // namespace

Pipeline::~Pipeline() { link_.reset(); }

bool Pipeline::ready() {
  while (opening_) {
    fiber::Parked parked;
    awaitingOpen_.push_back(&parked);
    fiber::park(parked);
  }
  if (link_ && !link_->waiting.empty()) return true;
  // An idle connection that the server dropped meanwhile shows here, before it is used.
  if (link_ && link_->conn->reusable()) return true;
  if (std::exchange(link_, nullptr)) broke_();
  if (std::chrono::steady_clock::now() < nextOpen_) return false;
  auto link = std::make_shared<Link>(loop_);
  opening_ = true;
  Result<std::unique_ptr<Connection>> opened = link->socket.connect(settings_);
  opening_ = false;
  if (!awaitingOpen_.empty()) {
    // From the loop: this runs inside a fiber, which cannot resume another.
    asio::post(loop_, [awaiting = std::exchange(awaitingOpen_, {})] {
      for (fiber::Parked* parked : awaiting) parked->resume();
    });
  }
  if (opened && (*opened)->enterPipeline().ok()) {
    link->conn = std::move(*opened);
    link_ = std::move(link);
    return true;
  }
  nextOpen_ = std::chrono::steady_clock::now() + tuning::kPostgreSQLReopenDelay;
  return false;
}

Result<ResultHandle> Pipeline::exec(std::string_view text, std::span<const Arg> args) {
  if (!ready()) return gaveUp("the event loop's connection to the store is not open");
  const std::shared_ptr<Link> link = link_;
  Result<Connection::Sent> sent = link->conn->send(text, args);
  if (!sent) return sent.error();
  if (*sent == Connection::Sent::kFailed) {
    breakOff();
    return gaveUp("the event loop's connection to the store broke");
  }
  Waiter waiter;
  waiter.text = text;
  waiter.preparing = *sent == Connection::Sent::kPrepared;
  link->waiting.push_back(&waiter);
  flush(link);
  awaitReadable(link);
  fiber::park(waiter.parked);
  if (waiter.broken) return gaveUp("the event loop's connection to the store broke");
  if (waiter.error) return std::move(*waiter.error);
  return std::move(waiter.result);
}

void Pipeline::flush(const std::shared_ptr<Link>& link) {
  if (link != link_) return;
  const int left = PQflush(link->conn->handle());
  if (left < 0) return breakOff();
  if (left == 0 || link->writing) return;
  link->writing = true;
  link->socket.descriptor().async_wait(asio::posix::descriptor_base::wait_write,
                                       [this, link](error_code ec) {
                                         link->writing = false;
                                         if (!ec) flush(link);
                                       });
}

void Pipeline::awaitReadable(const std::shared_ptr<Link>& link) {
  if (link != link_ || link->reading || link->waiting.empty()) return;
  link->reading = true;
  link->socket.descriptor().async_wait(asio::posix::descriptor_base::wait_read,
                                       [this, link](error_code ec) {
                                         link->reading = false;
                                         if (!ec) readable(link);
                                       });
}

// One read of libpq's may leave bytes in the socket, and the reactor reports only bytes that
// arrive after it waits again: so the socket is read while it has more and a read waits for them.
void Pipeline::readable(const std::shared_ptr<Link>& link) {
  for (int reads = 0; reads < tuning::kPipelineReadsPerWake; ++reads) {
    if (link != link_) return;
    if (PQconsumeInput(link->conn->handle()) == 0) return breakOff();
    deliver(*link);
    if (link != link_) return;
    if (link->conn->broken()) return breakOff();
    if (link->waiting.empty() || !hasInput(link->conn->handle())) return awaitReadable(link);
  }
  // Other connections of the loop get their turn before the rest is read.
  asio::post(loop_, [this, link] { readable(link); });
}

// Each statement's results end with a null one, and its sync point's result follows them.
void Pipeline::deliver(Link& link) {
  PGconn* conn = link.conn->handle();
  int ends = 0;
  while (link_.get() == &link && !link.waiting.empty() && PQisBusy(conn) == 0) {
    ResultHandle result(PQgetResult(conn));
    if (!result) {
      if (++ends > 1) break;  // nothing more has come
      continue;
    }
    ends = 0;
    Waiter& front = *link.waiting.front();
    if (PQresultStatus(result.get()) == PGRES_PIPELINE_SYNC) {
      link.waiting.pop_front();
      front.parked.resume();  // it may send more, or break the connection off
      continue;
    }
    Result<ResultHandle> checked = link.conn->checked(std::move(result));
    if (std::exchange(front.preparing, false)) {
      checked ? link.conn->confirmPrepared(front.text) : link.conn->forgetPrepared(front.text);
    }
    if (front.error) continue;
    if (checked) {
      front.result = std::move(*checked);
      continue;
    }
    front.error = std::move(checked).error();
  }
}

void Pipeline::breakOff() {
  const std::shared_ptr<Link> link = std::exchange(link_, nullptr);
  if (!link) return;
  broke_();
  error_code ignored;
  link->socket.descriptor().cancel(ignored);
  std::deque<Waiter*> orphans = std::exchange(link->waiting, {});
  if (orphans.empty()) return;
  for (Waiter* waiter : orphans) waiter->broken = true;
  // Resumed from the loop: this may run inside a fiber, which cannot resume another.
  asio::post(loop_, [orphans = std::move(orphans)] {
    for (Waiter* waiter : orphans) waiter->parked.resume();
  });
}

}  // namespace corvane::db::postgresql

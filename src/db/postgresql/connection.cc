#include "db/postgresql/connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/tuning.h"
#include "db/postgresql/errors.h"

namespace corvane::db::postgresql {
namespace {

// How often an idle connection is read before it is lent again; an idle connection that is still
// sending after that is not lent.
constexpr int kMaxIdleReads = 16;

void dropNotice(void*, const PGresult*) {}

// When a connect that libpq does not bound itself must give up: the location's connect_timeout
// from now, taken as libpq takes it (2 seconds at least; none when it is 0 or not given).
SocketWait::Deadline connectDeadline(PGconn* conn) {
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconninfo(conn),
                                                                       &PQconninfoFree);
  int seconds = 0;
  for (const PQconninfoOption* option = options.get(); option && option->keyword; ++option) {
    if (std::string_view(option->keyword) != "connect_timeout" || option->val == nullptr) continue;
    const std::string_view text(option->val);
    if (std::from_chars(text.data(), text.data() + text.size(), seconds).ec != std::errc()) {
      seconds = 0;
    }
  }
  if (seconds <= 0) return SocketWait::kNoDeadline;
  return std::chrono::steady_clock::now() + std::chrono::seconds(std::max(seconds, 2));
}

// The parameter values as libpq takes them: NUL-terminated texts.
class TextParameters {
 public:
  static Result<TextParameters> encode(std::span<const Arg> args) {
    TextParameters params;
    params.texts_.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (const auto* number = std::get_if<std::int32_t>(&args[i])) {
        params.texts_.push_back(std::to_string(*number));
        continue;
      }
      const std::string_view text = std::get<std::string_view>(args[i]);
      // In text format libpq sends a value up to its first NUL, which would cut it short silently.
      if (text.find('\0') != std::string_view::npos) {
        return Error("parameter $" + std::to_string(i + 1) +
                     " holds a NUL byte, which a PostgreSQL text cannot store");
      }
      params.texts_.emplace_back(text);
    }
    params.values_.reserve(params.texts_.size());
    for (const std::string& text : params.texts_) params.values_.push_back(text.c_str());
    return params;
  }

  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<const char*> values_;  // into the strings of texts_, which a move leaves in place
};

}  // namespace

auto Connection::start(const ConnectSettings& settings, bool wait)
    -> Result<std::unique_ptr<PGconn, Finish>> {
  if (Status mode = checkSslMode(settings.sslMode); !mode) return mode.error();
  const std::string encoding(kClientEncoding);
  // The location comes first as a dbname to expand; the settings after it take precedence over
  // what it names.
  const char* const keywords[] = {"dbname", "client_encoding", "options", "sslmode", nullptr};
  const char* const values[] = {settings.location.c_str(), encoding.c_str(),
                                settings.options.c_str(), settings.sslMode.c_str(), nullptr};
  std::unique_ptr<PGconn, Finish> conn(wait ? PQconnectStartParams(keywords, values, 1)
                                            : PQconnectdbParams(keywords, values, 1));
  if (!conn) return Error("out of memory");
  if (PQstatus(conn.get()) == CONNECTION_BAD) return clientError(PQerrorMessage(conn.get()));
  PQsetNoticeReceiver(conn.get(), dropNotice, nullptr);
  return conn;
}

Result<std::unique_ptr<Connection>> Connection::open(const ConnectSettings& settings) {
  Result<std::unique_ptr<PGconn, Finish>> conn = start(settings, false);
  if (!conn) return conn.error();
  return std::unique_ptr<Connection>(new Connection(std::move(*conn), settings.prepareStatements));
}

Result<std::unique_ptr<Connection>> Connection::open(const ConnectSettings& settings,
                                                     SocketWait& wait) {
  Result<std::unique_ptr<PGconn, Finish>> conn = start(settings, true);
  if (!conn) return conn.error();
  const SocketWait::Deadline until = connectDeadline(conn->get());
  // As libpq's own blocking connect does: the first step waits for the socket to be writable.
  for (PostgresPollingStatusType step = PGRES_POLLING_WRITING; step != PGRES_POLLING_OK;
       step = PQconnectPoll(conn->get())) {
    if (step == PGRES_POLLING_FAILED) return clientError(PQerrorMessage(conn->get()));
    const auto what =
        step == PGRES_POLLING_READING ? SocketWait::For::kReading : SocketWait::For::kWriting;
    if (!wait.wait(PQsocket(conn->get()), what, until)) {
      if (std::chrono::steady_clock::now() >= until) return clientError("timeout expired");
      return Error("the wait for the store's socket failed");
    }
  }
  if (PQsetnonblocking(conn->get(), 1) != 0) return clientError(PQerrorMessage(conn->get()));
  return std::unique_ptr<Connection>(
      new Connection(std::move(*conn), settings.prepareStatements, &wait));
}

Connection::Naming Connection::nameFor(std::string_view text) {
  if (!prepareStatements_) return {nullptr, false};
  if (auto known = prepared_.find(text); known != prepared_.end()) {
    return {known->second.confirmed ? &known->second.name : nullptr, false};
  }
  if (prepared_.size() >= tuning::kPostgreSQLPreparedStatements) return {nullptr, false};
  Prepared made{"corvane_" + std::to_string(++namesMade_), false};
  return {&prepared_.emplace(std::string(text), std::move(made)).first->second.name, true};
}

void Connection::confirmPrepared(std::string_view text) {
  if (auto known = prepared_.find(text); known != prepared_.end()) known->second.confirmed = true;
}

void Connection::forgetPrepared(std::string_view text) {
  if (auto known = prepared_.find(text); known != prepared_.end()) prepared_.erase(known);
}

Result<ResultHandle> Connection::exec(std::string_view text, std::span<const Arg> args) {
  if (text.find('\0') != std::string_view::npos) return Error("statement text holds a NUL byte");
  if (!expected_.empty() || wait_ != nullptr) {
    if (Status started = startQueue(); !started) return started.error();
    if (Status queued = queue(text, args); !queued) {
      (void)settle();
      return queued.error();
    }
    return readQueued(true);
  }
  ResultHandle result;
  if (args.empty()) {
    result.reset(PQexec(conn_.get(), std::string(text).c_str()));
  } else {
    Result<TextParameters> params = TextParameters::encode(args);
    if (!params) return params.error();
    const Naming naming = nameFor(text);
    if (naming.fresh) {
      ResultHandle made(PQprepare(conn_.get(), naming.name->c_str(), std::string(text).c_str(),
                                  params->count(), nullptr));
      Result<ResultHandle> prepared = checked(std::move(made));
      if (!prepared) {
        forgetPrepared(text);
        return prepared.error();
      }
      confirmPrepared(text);
    }
    if (naming.name != nullptr) {
      result.reset(PQexecPrepared(conn_.get(), naming.name->c_str(), params->count(),
                                  params->values(), nullptr, nullptr, 0));
    } else {
      result.reset(PQexecParams(conn_.get(), std::string(text).c_str(), params->count(), nullptr,
                                params->values(), nullptr, nullptr, 0));
    }
  }
  return checked(std::move(result));
}

Result<ResultHandle> Connection::checked(ResultHandle result) const {
  if (!result) return clientError(PQerrorMessage(conn_.get()));
  switch (PQresultStatus(result.get())) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
      return result;
    case PGRES_EMPTY_QUERY:
      return Error("statement text holds no statement");
    default:
      return statementError(result.get(), conn_.get());
  }
}

Status Connection::enterPipeline() {
  if (PQsetnonblocking(conn_.get(), 1) != 0 || PQenterPipelineMode(conn_.get()) != 1) {
    return clientError(PQerrorMessage(conn_.get()));
  }
  return Status::success();
}

auto Connection::send(std::string_view text, std::span<const Arg> args) -> Result<Sent> {
  if (text.find('\0') != std::string_view::npos) return Error("statement text holds a NUL byte");
  Result<TextParameters> params = TextParameters::encode(args);
  if (!params) return params.error();
  const Sent sent = sendStatement(text, params->values(), params->count());
  if (sent == Sent::kFailed || PQpipelineSync(conn_.get()) != 1) return Sent::kFailed;
  return sent;
}

auto Connection::sendStatement(std::string_view text, const char* const* values, int count)
    -> Sent {
  // A statement without parameters goes unnamed, as exec() sends it in one simple query.
  const Naming naming = count == 0 ? Naming{nullptr, false} : nameFor(text);
  if (naming.fresh && PQsendPrepare(conn_.get(), naming.name->c_str(), std::string(text).c_str(),
                                    count, nullptr) != 1) {
    forgetPrepared(text);
    return Sent::kFailed;
  }
  const int queued =
      naming.name != nullptr
          ? PQsendQueryPrepared(conn_.get(), naming.name->c_str(), count, values, nullptr, nullptr, 0)
          : PQsendQueryParams(conn_.get(), std::string(text).c_str(), count, nullptr, values,
                              nullptr, nullptr, 0);
  if (queued != 1) return Sent::kFailed;
  return naming.fresh ? Sent::kPrepared : Sent::kStatement;
}

Status Connection::defer(std::string_view text, std::span<const Arg> args) {
  if (text.find('\0') != std::string_view::npos) return Error("statement text holds a NUL byte");
  if (Status started = startQueue(); !started) return started;
  if (Status queued = queue(text, args); !queued) {
    (void)settle();
    return queued.error();
  }
  if (expected_.size() >= kMaxDeferred) return settle();
  return Status::success();
}

Status Connection::settle() {
  if (expected_.empty()) {
    // A deferred statement that could not be sent may have left pipeline mode on.
    if (PQpipelineStatus(conn_.get()) != PQ_PIPELINE_OFF) (void)PQexitPipelineMode(conn_.get());
    return Status::success();
  }
  Result<ResultHandle> read = readQueued(false);
  if (!read) return read.error();
  return Status::success();
}

Status Connection::startQueue() {
  if (expected_.empty() && PQpipelineStatus(conn_.get()) == PQ_PIPELINE_OFF &&
      PQenterPipelineMode(conn_.get()) != 1) {
    return clientError(PQerrorMessage(conn_.get()));
  }
  return Status::success();
}

bool Connection::awaitResult() {
  if (wait_ == nullptr) return true;
  while (true) {
    const int unsent = PQflush(conn_.get());
    if (unsent < 0) return false;
    if (unsent == 0 && PQisBusy(conn_.get()) == 0) return true;
    // Answers to what was sent before are a few bytes each (kMaxDeferred of them at most), so
    // they never fill the socket while a statement is still being sent.
    if (!wait_->wait(PQsocket(conn_.get()),
                     unsent > 0 ? SocketWait::For::kWriting : SocketWait::For::kReading,
                     SocketWait::kNoDeadline)) {
      return false;
    }
    if (PQconsumeInput(conn_.get()) == 0) return false;
  }
}

Status Connection::queue(std::string_view text, std::span<const Arg> args) {
  Result<TextParameters> params = TextParameters::encode(args);
  if (!params) return params.error();
  const Sent sent = sendStatement(text, params->values(), params->count());
  if (sent == Sent::kFailed) return clientError(PQerrorMessage(conn_.get()));
  if (sent == Sent::kPrepared) expected_.push_back({std::string(text)});
  expected_.push_back({});
  return Status::success();
}

Result<ResultHandle> Connection::readQueued(bool last) {
  const std::vector<Expected> expected = std::exchange(expected_, {});
  // Without its sync point nothing comes back; the connection, left in pipeline mode and busy,
  // is not lent again.
  if (PQpipelineSync(conn_.get()) != 1) return clientError(PQerrorMessage(conn_.get()));
  std::optional<Error> failure;
  ResultHandle lastResult;
  std::size_t next = 0;
  // Each statement's result is followed by a null one; the sync point's ends the round trip.
  for (int nulls = 0; nulls < 2 && !broken() && awaitResult();) {
    ResultHandle result(PQgetResult(conn_.get()));
    if (!result) {
      ++nulls;
      continue;
    }
    nulls = 0;
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_PIPELINE_SYNC) break;
    if (next == expected.size()) continue;  // more than was sent: left for the checks below
    const Expected& of = expected[next++];
    if (status == PGRES_PIPELINE_ABORTED) {  // a statement before it failed
      if (!of.preparedText.empty()) forgetPrepared(of.preparedText);
      continue;
    }
    Result<ResultHandle> outcome = checked(std::move(result));
    if (!of.preparedText.empty()) {
      outcome ? confirmPrepared(of.preparedText) : forgetPrepared(of.preparedText);
    }
    if (!outcome) {
      if (!failure) failure = std::move(outcome).error();
    } else if (last && next == expected.size()) {
      lastResult = std::move(*outcome);
    }
  }
  if (!failure && next != expected.size()) failure = clientError(PQerrorMessage(conn_.get()));
  if (PQexitPipelineMode(conn_.get()) != 1 && !failure) {
    failure = clientError(PQerrorMessage(conn_.get()));
  }
  if (failure) return std::move(*failure);
  return lastResult;
}

bool Connection::reusable() {
  // An idle connection has nothing to read unless the server spoke meanwhile, such as to say
  // goodbye before it shut down. All of that is read, so that the closed socket behind it shows:
  // one read may stop after the goodbye and before the end of the stream.
  for (int reads = 0; reads < kMaxIdleReads; ++reads) {
    if (broken()) return false;
    pollfd socket{PQsocket(conn_.get()), POLLIN, 0};
    const int ready = ::poll(&socket, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) {
      return PQtransactionStatus(conn_.get()) == PQTRANS_IDLE && PQisBusy(conn_.get()) == 0;
    }
    if (PQconsumeInput(conn_.get()) == 0) return false;
  }
  return false;  // still talking: not a connection to lend
}

bool Connection::inTransaction() const {
  const PGTransactionStatusType status = PQtransactionStatus(conn_.get());
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

}  // namespace corvane::db::postgresql

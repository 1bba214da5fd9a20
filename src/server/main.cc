// corvane-server: parses the flags, opens the store, builds the router, prints the banner,
// serves HTTP on a background thread and shuts down on SIGINT or SIGTERM.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "access/token_registry.h"
#include "api/access_policy.h"
#include "api/event_feed.h"
#include "api/events_handler.h"
#include "base/logger.h"
#include "base/tuning.h"
#include "db/database.h"
#include "db/location_mask.h"
#include "db/postgresql/loop_reads.h"
#include "http/server.h"
#include "metrics/endpoint.h"
#include "server/banner.h"
#include "server/environment.h"
#include "server/flags.h"
#include "server/routes.h"
#include "server/thread_plan.h"
#include "webhooks/dispatcher.h"

namespace {

using namespace corvane;

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  const unsigned cores = std::thread::hardware_concurrency();
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(tuning::kMinMallocArenas,
                                                 tuning::kMallocArenasPerCore * cores)));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(tuning::kMallocTrimThreshold));

  // Signals reach only the main thread, through sigwait below; every thread inherits the mask.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the process

  std::string program = argc > 0 ? argv[0] : "corvane-server";
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  server::FlagResult flags = server::parseFlags(args);
  if (flags.outcome == server::FlagResult::Outcome::kHelp) {
    std::string usage = server::usageText(program);
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return 0;
  }
  if (flags.outcome == server::FlagResult::Outcome::kError) {
    std::string text = flags.message + "\n" + server::usageText(program);
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 2;
  }
  const server::Settings& settings = flags.settings;
  Result<server::EnvironmentSettings> environment = server::readEnvironment(::getenv);
  if (!environment) logFatal("Failed to read settings: " + environment.error().message());

  // Before the store, which calls its hook until it closes.
  api::EventLog::Limits eventLog = api::EventFeed::defaultLimits();
  eventLog.maxBytes = environment->eventLogMemory;
  api::EventFeed events(eventLog);

  auto database = db::NewDatabase(settings.dbPath, {.prepareStatements = environment->pgPrepared});
  if (!database) {
    logFatal("Failed to initialize database: " +
             db::maskLocationIn(database.error().message(), settings.dbPath));
  }
  (*database)->visit([&events](auto& store) { store.setCommitHook(events.commitHook()); });
  if (db::sqlite::Store* store = (*database)->sqlite()) {
    events.watchOthers([store] { return store->othersCommits(); });
  }
  if (db::postgresql::Store* store = (*database)->postgresql(); store && environment->pgNotify) {
    store->announceChanges(events.instance(), [&events] { events.resetAll(); });
  }
  Result<std::unique_ptr<access::TokenRegistry>> tokens = access::TokenRegistry::start(**database);
  if (!tokens) {
    logFatal("Failed to initialize database: " +
             db::maskLocationIn(tokens.error().message(), settings.dbPath));
  }
  Result<std::unique_ptr<webhooks::Dispatcher>> deliveries =
      webhooks::Dispatcher::start(**database, environment->webhooks);
  if (!deliveries) logFatal("Failed to start webhook deliveries: " + deliveries.error().message());
  const api::AccessPolicy access(**tokens, environment->privateReads);
  api::ContentHandler contentHandler = api::NewContentHandler(**database, access);
  metrics::Endpoint metricsEndpoint(**database, access, environment->metricsToken);
  const api::EventsHandler eventsHandler(events, access);
  // A write waits for its commit: on PostgreSQL its fiber parks on its loop meanwhile, on SQLite
  // its thread of the blocking pool waits for the writer's commit.
  db::postgresql::Store* postgresql = (*database)->postgresql();
  std::unique_ptr<http::Router> router = server::buildRouter(
      contentHandler, environment->origins, environment->metrics ? &metricsEndpoint : nullptr,
      &eventsHandler, postgresql ? http::Runs::kOnLoop : http::Runs::kMayBlock);
  std::string addr = ":" + std::to_string(settings.port);
  writeStdout(server::bannerText(settings.dbPath, addr));

  const http::ServerThreads threads = server::planThreads((*database)->GetDBType(), cores);
  rlimit descriptors{};
  getrlimit(RLIMIT_NOFILE, &descriptors);
  const std::size_t maxOpen =
      descriptors.rlim_cur == RLIM_INFINITY
          ? SIZE_MAX
          : server::planConnections((*database)->GetDBType(), threads, descriptors.rlim_cur);
  // On PostgreSQL each loop pipelines its reads over a connection of its own and runs its writes
  // on connections of its own, its requests in fibers that park for their results.
  http::LoopSetup perLoop;
  if (postgresql != nullptr) {
    perLoop = [postgresql, writes = server::planLoopWriteConnections(threads)](
                  boost::asio::io_context& loop) -> std::shared_ptr<void> {
      return postgresql->pool().forLoop(loop, writes);
    };
  }
  http::Server httpServer(*router, threads,
                          http::ConnectionLimits{environment->timeLimits, maxOpen,
                                                 environment->requestMemory},
                          std::move(perLoop));
  metricsEndpoint.watch(*router, httpServer);
  std::thread serving([&httpServer, port = settings.port] {
    Status served = httpServer.listenAndServe(port);
    if (!served) logFatal("Server failed to start: " + served.error().message());
  });

  int signal = 0;
  sigwait(&quit, &signal);
  writeStdout(server::kShuttingDownLine);
  Status closed = httpServer.shutdown();
  if (!closed) logFatal("Server forced to shutdown: " + closed.error().message());
  serving.join();
  writeStdout(server::kShutdownCompleteLine);
  deliveries->reset();  // stops before the store closes
  tokens->reset();  // records the last uses while the store is open
  events.watchOthers({});
  (void)(*database)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& unexpected) {
    corvane::logFatal(std::string("Unexpected failure: ") + unexpected.what());
  }
}

/*
 * Spreads the statements of a thread's fibers over its pipelines: the constructor fills the list
 * and publishes the object in a thread-local pointer, through which the static here() finds it.
 */
#include "db/postgresql/loop_reads.h"

#include "base/fiber.h"
#include "base/tuning.h"

namespace corvane::db::postgresql {
namespace {

thread_local LoopReads* ofThisThread = nullptr;

}  // namespace

LoopReads::LoopReads(boost::asio::io_context& loop, const ConnectSettings& settings,
                     const std::function<void()>& broke) {
  for (std::size_t i = 0; i < tuning::kPostgreSQLLoopConnections; ++i) {
    pipelines_.push_back(std::make_unique<Pipeline>(loop, settings, broke));
  }
  ofThisThread = this;
}

LoopReads::~LoopReads() { ofThisThread = nullptr; }

Pipeline* LoopReads::here() {
  if (ofThisThread == nullptr || !fiber::inFiber()) return nullptr;
  Pipeline* least = nullptr;
  for (const auto& pipeline : ofThisThread->pipelines_) {
    // The strict comparison keeps the earliest on a tie: with 2, 1 and 1 in flight, the second is
    // taken.
    if (least == nullptr || pipeline->inFlight() < least->inFlight()) least = pipeline.get();
  }
  return least;
}

}  // namespace corvane::db::postgresql

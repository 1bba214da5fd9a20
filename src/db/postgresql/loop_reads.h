// The PostgreSQL reads of one event loop: while a LoopReads lives on a loop's thread, a statement
// that a fiber of that thread runs through the pool goes into one of the loop's pipelined
// connections (db/postgresql/pipeline.h, tuning::kPostgreSQLLoopConnections of them) instead of a
// pooled connection of its own, and the fiber parks until its result comes.
//
// Thread safety: made and destroyed on the loop's thread, with no read in flight; here() reads
// the calling thread's.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "db/postgresql/location.h"
#include "db/postgresql/pipeline.h"

namespace corvane::db::postgresql {

class LoopReads {
 public:
  // For the calling thread, which runs loop; settings must outlive the object, and broke is
  // called whenever one of its connections is found broken.
  LoopReads(boost::asio::io_context& loop, const ConnectSettings& settings,
            const std::function<void()>& broke);
  LoopReads(const LoopReads&) = delete;
  LoopReads& operator=(const LoopReads&) = delete;
  ~LoopReads();

  // The pipeline for a statement of the calling code, the least busy one: null unless it runs in
  // a fiber on a thread that has a LoopReads.
  static Pipeline* here();

 private:
  std::vector<std::unique_ptr<Pipeline>> pipelines_;
};

}  // namespace corvane::db::postgresql

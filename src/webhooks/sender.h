// Outbound POSTs of webhook deliveries, many at once on the calling thread. libcurl is the
// well-kept library made for an outbound HTTP/HTTPS client, with timeouts and certificate checks
// built in; its multi interface runs every transfer of one thread together, so one receiver that
// hangs holds back no other. Redirects are not followed (a 3xx is a failed delivery), and only
// http and https URLs are fetched.
//
// Thread safety: one thread calls everything but wake(), which any thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvane::webhooks {

// One delivery's POST: where, what, and its Corvane-Signature value.
struct Post {
  std::uint64_t tag = 0;  // the caller's, given back when the POST ends
  std::string url;
  std::string body;
  std::string signature;
};

// How a POST ended: success for a 2xx answer, else what went wrong ("answered 500", "timed out").
struct Ended {
  std::uint64_t tag = 0;
  Status outcome;
};

class Sender {
 public:
  // A sender whose POSTs each take at most `timeout`, connecting included; an error when libcurl
  // cannot be set up.
  static Result<std::unique_ptr<Sender>> open(std::chrono::milliseconds timeout);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Starts `post`; it runs during run(). A POST that cannot even start ends at the next run().
  void start(Post post);
  // Runs the POSTs in flight for up to `wait`, less when one ends or wake() is called; those
  // that ended meanwhile.
  std::vector<Ended> run(std::chrono::milliseconds wait);
  // Ends a run() that waits, from any thread.
  void wake();
  std::size_t inFlight() const { return transfers_.size() + unstarted_.size(); }

 private:
  struct Transfer;
  struct MultiCloser {
    void operator()(void* multi) const;
  };

  Sender(std::unique_ptr<void, MultiCloser> multi, std::chrono::milliseconds timeout);

  std::unique_ptr<void, MultiCloser> multi_;  // a CURLM
  const std::chrono::milliseconds timeout_;
  std::map<void*, std::unique_ptr<Transfer>> transfers_;  // by their CURL handle
  std::vector<Ended> unstarted_;                          // POSTs that failed to start
};

}  // namespace corvane::webhooks

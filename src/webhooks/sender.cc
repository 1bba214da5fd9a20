/*
 * Sends webhook POSTs through one libcurl multi handle. start() turns a Post into a Transfer, sets
 * up its easy handle and files it in transfers_ under that handle; run() lets libcurl move the
 * bytes, matches each finished handle back to its Transfer and returns the tag with the outcome. A
 * POST that fails during setup goes to unstarted_ instead, so the caller learns of it from the
 * next run(), in the same form as any other end.
 */
#include "webhooks/sender.h"

#include <curl/curl.h>

#include <utility>

#include "webhooks/signature.h"

namespace corvane::webhooks {
namespace {

// libcurl's global state is set up once per process, before the first handle, and kept: the
// multi handle's thread starts only after it.
bool curlReady() {
  // A local static is initialised once even when threads race here, and a failure is remembered:
  // every later open() then fails too.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// A receiver's answer body is dropped unread: only its status decides.
std::size_t dropBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

struct EasyCloser {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListCloser {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// A POST in flight: its handle and everything the handle points at, which must live as long.
struct Sender::Transfer {
  std::uint64_t tag = 0;
  // libcurl keeps only a pointer to the body, so it must stay unchanged until the transfer is
  // over.
  std::string url, body, signatureHeader;
  std::unique_ptr<CURL, EasyCloser> easy;
  std::unique_ptr<curl_slist, ListCloser> headers;
  // Filled by libcurl with the details of a failure; a first byte of 0 tells run() that there are
  // none.
  char error[CURL_ERROR_SIZE] = {};
};

void Sender::MultiCloser::operator()(void* multi) const {
  curl_multi_cleanup(static_cast<CURLM*>(multi));
}

Result<std::unique_ptr<Sender>> Sender::open(std::chrono::milliseconds timeout) {
  if (!curlReady()) return Error("failed to set up libcurl");
  std::unique_ptr<void, MultiCloser> multi(curl_multi_init());
  if (!multi) return Error("failed to make a libcurl multi handle");
  return std::unique_ptr<Sender>(new Sender(std::move(multi), timeout));
}

Sender::Sender(std::unique_ptr<void, MultiCloser> multi, std::chrono::milliseconds timeout)
    : multi_(std::move(multi)), timeout_(timeout) {}

// The handles leave the multi handle first, because transfers_ is destroyed before multi_ and
// cleans up its easy handles then. POSTs still in flight are dropped without an Ended.
Sender::~Sender() {
  for (auto& [easy, transfer] : transfers_) {
    curl_multi_remove_handle(static_cast<CURLM*>(multi_.get()), static_cast<CURL*>(easy));
  }
}

void Sender::start(Post post) {
  auto transfer = std::make_unique<Transfer>();
  transfer->tag = post.tag;
  transfer->url = std::move(post.url);
  transfer->body = std::move(post.body);
  transfer->signatureHeader = std::string(kSignatureHeader) + ": " + post.signature;
  transfer->easy.reset(curl_easy_init());
  // After this the Transfer dies with start(), taking its handle and headers along; only the tag
  // and the reason remain.
  const auto failed = [&](std::string why) {
    unstarted_.push_back({transfer->tag, Error(std::move(why))});
  };
  if (!transfer->easy) return failed("failed to make a libcurl handle");
  curl_slist* headers = nullptr;
  // "Expect:" keeps libcurl from waiting for a 100 Continue before a larger body.
  for (const char* line : {"Content-Type: application/json", "Expect:",
                           transfer->signatureHeader.c_str()}) {
    // A failed append returns null and leaves the old list alone, so overwriting `headers`
    // directly would leak it.
    curl_slist* grown = curl_slist_append(headers, line);
    if (grown == nullptr) {
      curl_slist_free_all(headers);
      return failed("failed to build the headers");
    }
    headers = grown;
  }
  transfer->headers.reset(headers);
  CURL* easy = transfer->easy.get();
  const long timeoutMs = static_cast<long>(timeout_.count());
  // The chain stops at the first option refused. The explicit body size lets a body hold zero
  // bytes, and NOSIGNAL keeps timeouts from using signals, which do not mix with threads.
  bool set = curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str()) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_POST, 1L) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.data()) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(transfer->body.size())) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers.get()) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_USERAGENT, "corvane-webhooks") == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &dropBody) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error) == CURLE_OK;
  if (!set) return failed("failed to set up the POST");
  if (curl_multi_add_handle(static_cast<CURLM*>(multi_.get()), easy) != CURLM_OK) {
    return failed("failed to start the POST");
  }
  // Moving the unique_ptr does not move the Transfer, so the pointers handed to libcurl above stay
  // valid.
  transfers_.emplace(easy, std::move(transfer));
}

std::vector<Ended> Sender::run(std::chrono::milliseconds wait) {
  // Emptied as it is taken, so each failed start is reported once.
  std::vector<Ended> ended = std::exchange(unstarted_, {});
  auto* multi = static_cast<CURLM*>(multi_.get());
  int running = 0;
  curl_multi_perform(multi, &running);
  // Failed starts are returned without waiting. Otherwise one poll waits, and since any socket
  // activity ends it, a return with no ended POST is normal.
  if (ended.empty()) {
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    curl_multi_perform(multi, &running);
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    // Copied now, because removing the handle below invalidates the message.
    const CURLcode result = message->data.result;
    auto found = transfers_.find(easy);
    if (found == transfers_.end()) continue;
    // Taken out of the map before the erase, since the handle and error buffer are still read
    // below.
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    transfers_.erase(found);
    curl_multi_remove_handle(multi, easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    Status outcome = Status::success();
    // The status counts only when the transfer itself worked: 204 is a success, 302 becomes
    // "answered 302".
    if (result != CURLE_OK) {
      const std::string detail = transfer->error[0] != '\0' ? transfer->error : curl_easy_strerror(result);
      outcome = Error(result == CURLE_OPERATION_TIMEDOUT ? "timed out: " + detail : detail);
    } else if (status < 200 || status > 299) {
      outcome = Error("answered " + std::to_string(status));
    }
    ended.push_back({transfer->tag, std::move(outcome)});
  }
  return ended;
}

// A wakeup sent while nothing polls is not lost: the next poll returns at once.
void Sender::wake() { curl_multi_wakeup(static_cast<CURLM*>(multi_.get())); }

}  // namespace corvane::webhooks

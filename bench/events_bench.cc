// corvane-events-bench: the benchmark kit's subscribers of a site's stream of changes. It opens
// N streams of one site, then runs a writer that updates one item of that site R times a second
// for T seconds, each value naming its write, and reports when each write reached the last of
// the N streams: the time from the write's request to its event on every stream (so the write's
// own commit counts in it). With --writes-per-second 0 it only holds the streams open, idle, for
// --hold-ms: the kit reads the server's memory, or runs its read scenarios, meanwhile. With
// --ready-file it makes that file once every stream is open, so the kit knows when to start.
//
// Written here because wrk keeps no connection open for minutes and reads no stream of events,
// and thousands of streams need one event loop rather than a thread each.
//
//   corvane-events-bench --port P --site S --id ID --subscribers N
//                        [--writes-per-second R --seconds T] [--hold-ms H] [--threads K]
//                        [--ready-file PATH]
//
// Prints "RESULT subscribers=N writes=W delivered=D p50_ms=… p99_ms=… max_ms=…" (D: events
// seen, over all streams, of W × N), or "RESULT subscribers=N idle=1" after an idle hold. Exit
// status 0 on success, 1 when a stream could not be opened or a write failed, 2 on a usage error.
//
// Loopback only: every connection goes to 127.0.0.1.
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "usage: corvane-events-bench --port P --site S --id ID --subscribers N "
    "[--writes-per-second R --seconds T] [--hold-ms H] [--threads K] [--ready-file PATH]\n";
// Each write's value: this prefix and the write's number, which its event carries back.
constexpr std::string_view kMarker = "\"value\":\"ev-";

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::optional<std::int64_t> number(const std::map<std::string, std::string>& options,
                                   const std::string& name, std::optional<std::int64_t> fallback) {
  auto it = options.find(name);
  if (it == options.end()) return fallback;
  std::int64_t value = 0;
  const std::string& s = it->second;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value < 0) return std::nullopt;
  return value;
}

// When each write arrived, as the latest arrival on any stream and the number of streams it
// arrived on; one table per thread, so that recording takes no lock.
struct Arrivals {
  explicit Arrivals(std::size_t writes) : latest(writes, 0), count(writes, 0) {}
  std::vector<std::int64_t> latest;
  std::vector<std::uint32_t> count;
};

// One stream: its request, then every byte it receives scanned for the writes' values. A marker
// split across two reads is found once the rest arrives: the scan keeps the last bytes.
class Subscriber : public std::enable_shared_from_this<Subscriber> {
 public:
  Subscriber(asio::io_context& io, std::vector<Arrivals>& arrivals, std::atomic<int>& open,
             std::atomic<int>& failed)
      : socket_(io), arrivals_(arrivals), open_(open), failed_(failed) {}

  void start(const tcp::endpoint& endpoint, std::string request, std::size_t table) {
    table_ = table;
    request_ = std::move(request);
    socket_.async_connect(endpoint, [self = shared_from_this()](error_code ec) {
      if (ec) return self->fail();
      asio::async_write(self->socket_, asio::buffer(self->request_),
                        [self](error_code written, std::size_t) {
                          if (written) return self->fail();
                          self->read();
                        });
    });
  }

 private:
  void read() {
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec) return self->fail();
      self->received(std::string_view(self->chunk_.data(), n));
      self->read();
    });
  }

  void received(std::string_view bytes) {
    const std::int64_t at = nowNs();
    pending_.append(bytes);
    if (!headed_) {
      const std::size_t end = pending_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      if (!pending_.starts_with("HTTP/1.1 200")) return fail();
      headed_ = true;
      open_.fetch_add(1);
      pending_.erase(0, end + 4);
    }
    std::size_t scanned = 0;  // past the last write counted
    // A marker may begin in the last bytes and end in the next read.
    std::size_t keep = pending_.size() >= kMarker.size() ? pending_.size() - kMarker.size() + 1 : 0;
    for (std::size_t marker; (marker = pending_.find(kMarker, scanned)) != std::string::npos;) {
      const char* first = pending_.data() + marker + kMarker.size();
      const char* last = pending_.data() + pending_.size();
      std::uint64_t write = 0;
      auto [end, ec] = std::from_chars(first, last, write);
      if (end == last) {  // the number may go on in the next read
        keep = marker;
        break;
      }
      scanned = static_cast<std::size_t>(end - pending_.data());
      Arrivals& table = arrivals_[table_];
      if (ec == std::errc() && write < table.latest.size()) {
        table.latest[write] = std::max(table.latest[write], at);
        ++table.count[write];
      }
    }
    pending_.erase(0, std::max(scanned, keep));
  }

  void fail() {
    if (failedOnce_) return;
    failedOnce_ = true;
    if (!headed_) failed_.fetch_add(1);
  }

  tcp::socket socket_;
  std::vector<Arrivals>& arrivals_;
  std::atomic<int>& open_;
  std::atomic<int>& failed_;
  std::size_t table_ = 0;
  std::string request_;
  std::array<char, 16384> chunk_{};
  std::string pending_;
  bool headed_ = false;
  bool failedOnce_ = false;
};

// One blocking connection that updates the item `count` times at `rate` a second, recording when
// each request went out; false when a write failed.
bool runWriter(const tcp::endpoint& endpoint, const std::string& site, const std::string& id,
               std::int64_t count, std::int64_t rate, std::vector<std::int64_t>& sentAt) {
  asio::io_context io;
  tcp::socket socket(io);
  error_code ec;
  socket.connect(endpoint, ec);
  if (ec) return false;
  socket.set_option(tcp::no_delay(true), ec);
  const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max<std::int64_t>(rate, 1));
  auto next = Clock::now();
  std::string answer;
  for (std::int64_t write = 0; write < count; ++write) {
    std::this_thread::sleep_until(next);
    next += period;
    const std::string body = "{\"value\":\"ev-" + std::to_string(write) + "\"}";
    const std::string request = "PUT /api/content/" + id + "?site_id=" + site +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-User-ID: bench\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    sentAt[static_cast<std::size_t>(write)] = nowNs();
    asio::write(socket, asio::buffer(request), ec);
    if (ec) return false;
    // The answer's head and its body, whose length the head names.
    answer.clear();
    std::size_t headEnd = std::string::npos;
    std::size_t length = 0;
    std::array<char, 4096> chunk{};
    while (headEnd == std::string::npos || answer.size() < headEnd + 4 + length) {
      const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
      if (ec) return false;
      answer.append(chunk.data(), n);
      if (headEnd == std::string::npos && (headEnd = answer.find("\r\n\r\n")) != std::string::npos) {
        if (!answer.starts_with("HTTP/1.1 200")) return false;
        const std::size_t field = answer.find("Content-Length: ");
        if (field == std::string::npos || field > headEnd) return false;
        std::from_chars(answer.data() + field + 16, answer.data() + headEnd, length);
      }
    }
  }
  return true;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    if (!name.starts_with("--")) break;
    options[std::string(name.substr(2))] = argv[i + 1];
  }
  const auto port = number(options, "port", std::nullopt);
  const auto subscribers = number(options, "subscribers", std::nullopt);
  const auto rate = number(options, "writes-per-second", 0);
  const auto seconds = number(options, "seconds", 0);
  const auto holdMs = number(options, "hold-ms", 0);
  const auto threads = number(options, "threads", 4);
  if (argc % 2 == 0 || !port || *port > 65535 || !subscribers || !rate || !seconds || !holdMs ||
      !threads || *threads == 0 || !options.contains("site") || !options.contains("id")) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  const std::string& site = options["site"];
  const std::string& id = options["id"];
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(*port));
  const std::int64_t writes = *rate * *seconds;

  std::vector<Arrivals> arrivals(static_cast<std::size_t>(*threads), Arrivals(static_cast<std::size_t>(writes)));
  std::atomic<int> open{0};
  std::atomic<int> failed{0};
  const std::string request = "GET /api/events?site_id=" + site +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
  // Each subscriber is created and runs on one thread, so its table is that thread's alone.
  std::vector<std::thread> pool;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (std::int64_t t = 0; t < *threads; ++t) loops.push_back(std::make_unique<asio::io_context>());
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& loop : loops) guards.push_back(asio::make_work_guard(*loop));
  for (std::int64_t s = 0; s < *subscribers; ++s) {
    const auto t = static_cast<std::size_t>(s % *threads);
    std::make_shared<Subscriber>(*loops[t], arrivals, open, failed)->start(endpoint, request, t);
  }
  for (auto& loop : loops) pool.emplace_back([&loop] { loop->run(); });

  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (open.load() + failed.load() < *subscribers && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int status = 0;
  if (open.load() < *subscribers) {
    std::fprintf(stderr, "%d of %lld streams opened, %d refused\n", open.load(),
                 static_cast<long long>(*subscribers), failed.load());
    status = 1;
  } else if (options.contains("ready-file")) {
    if (std::FILE* ready = std::fopen(options["ready-file"].c_str(), "w")) std::fclose(ready);
  }

  std::vector<std::int64_t> sentAt(static_cast<std::size_t>(writes), 0);
  if (status == 0 && writes > 0 && !runWriter(endpoint, site, id, writes, *rate, sentAt)) {
    std::fputs("a write failed\n", stderr);
    status = 1;
  }
  // The last events on their way; an idle hold is the kit's time to measure.
  std::this_thread::sleep_for(std::chrono::milliseconds(writes > 0 ? 1000 + *holdMs : *holdMs));
  for (auto& loop : loops) loop->stop();
  for (std::thread& thread : pool) thread.join();

  if (writes == 0) {
    std::printf("RESULT subscribers=%lld idle=1\n", static_cast<long long>(*subscribers));
    return status;
  }
  std::vector<double> delays;
  std::uint64_t delivered = 0;
  for (std::size_t write = 0; write < static_cast<std::size_t>(writes); ++write) {
    std::int64_t latest = 0;
    std::uint64_t count = 0;
    for (const Arrivals& table : arrivals) {
      latest = std::max(latest, table.latest[write]);
      count += table.count[write];
    }
    delivered += count;
    // A write counts once every stream had it.
    if (count >= static_cast<std::uint64_t>(*subscribers) && sentAt[write] != 0) {
      delays.push_back(static_cast<double>(latest - sentAt[write]) / 1e6);
    }
  }
  std::printf("RESULT subscribers=%lld writes=%lld delivered=%llu complete=%zu p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n",
              static_cast<long long>(*subscribers), static_cast<long long>(writes),
              static_cast<unsigned long long>(delivered), delays.size(), percentile(delays, 0.5),
              percentile(delays, 0.99), delays.empty() ? 0.0 : *std::max_element(delays.begin(), delays.end()));
  return status;
}

// corvane-bench-client: the benchmark kit's HTTP client for everything that wrk does not do: it
// seeds a store through the API with exact request counts (concurrent keep-alive connections,
// each pipelining a window of requests), fetches one answer's exact body, waits for the first
// /health answer of a starting server, and holds idle keep-alive connections open.
//
// Written here because wrk runs for a time rather than a count and curl cannot vary a body per
// request, while the seeding needs exact counts of distinct requests.
//
// Loopback only: every command talks to 127.0.0.1. Each connection runs on its own thread.
//
//   create --port P --site S --prefix X --count N [--value-bytes B] [--connections C] [--window W]
//   update --port P --site S --id ID --count N [--value-bytes B] [--connections C] [--window W]
//   get    --port P --target /path?query
//   wait   --port P [--timeout-ms T]
//   idle   --port P --connections C [--hold-ms H]
//
// Exit status 0 on success, 1 when a request failed or answered an unexpected status, 2 on a
// usage error.
#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "usage: corvane-bench-client create|update|get|wait|idle --port P [options]\n";
constexpr std::string_view kEditor = "bench";

// "--name value" pairs; every option takes a value.
class Options {
 public:
  static std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 2; i < argc; i += 2) {
      std::string_view name = argv[i];
      if (!name.starts_with("--") || i + 1 >= argc) return std::nullopt;
      options.values_[std::string(name.substr(2))] = argv[i + 1];
    }
    return options;
  }

  std::string text(const std::string& name, std::string fallback = {}) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
  }

  // The option as a non-negative number, or nullopt when it is missing or malformed.
  std::optional<std::int64_t> number(const std::string& name,
                                     std::optional<std::int64_t> fallback = {}) const {
    auto it = values_.find(name);
    if (it == values_.end()) return fallback;
    std::int64_t value = 0;
    const std::string& s = it->second;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || value < 0) return std::nullopt;
    return value;
  }

 private:
  std::map<std::string, std::string> values_;
};

// A value of exactly `bytes` characters that names its request, so that stored values differ.
std::string valueText(std::int64_t index, std::int64_t bytes) {
  std::string text = "value-" + std::to_string(index) + "-";
  text.resize(static_cast<std::size_t>(std::max<std::int64_t>(bytes, 0)), 'x');
  return text;
}

std::string idText(std::string_view prefix, std::int64_t index) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04lld", static_cast<long long>(index));
  return std::string(prefix) + digits;
}

struct Connection {
  asio::io_context io;
  tcp::socket socket{io};
  boost::beast::flat_buffer buffer;

  error_code connect(std::uint16_t port) {
    error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    if (!ec) socket.set_option(tcp::no_delay(true), ec);
    return ec;
  }
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Request makeRequest(http::verb method, std::string target, std::string body = {}) {
  Request request(method, target, 11);
  request.set(http::field::host, "127.0.0.1");
  request.set("X-User-ID", kEditor);
  if (!body.empty()) {
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(body);
  }
  request.prepare_payload();
  return request;
}

// Counts what went wrong across connections and keeps the first failure's description.
class Failures {
 public:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    if (count_++ == 0) first_ = std::move(what);
  }
  std::int64_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::string first() const {
    std::lock_guard lock(mutex_);
    return first_;
  }

 private:
  mutable std::mutex mutex_;
  std::int64_t count_ = 0;
  std::string first_;
};

// Sends requests [begin, end) made by `make` over one connection, keeping up to `window` of them
// in flight, and checks that each answer has status `expected`.
template <class Make>
void runShare(std::uint16_t port, std::int64_t begin, std::int64_t end, std::int64_t window,
              unsigned expected, const Make& make, Failures& failures) {
  Connection connection;
  if (error_code ec = connection.connect(port)) {
    failures.add("connect: " + ec.message());
    return;
  }
  std::int64_t sent = begin;
  std::int64_t answered = begin;
  while (answered < end) {
    while (sent < end && sent - answered < window) {
      error_code ec;
      http::write(connection.socket, make(sent), ec);
      if (ec) {
        failures.add("write: " + ec.message());
        return;
      }
      ++sent;
    }
    Response response;
    error_code ec;
    http::read(connection.socket, connection.buffer, response, ec);
    if (ec) {
      failures.add("read: " + ec.message());
      return;
    }
    if (response.result_int() != expected) {
      failures.add("status " + std::to_string(response.result_int()) + ": " + response.body());
    }
    ++answered;
  }
}

// Runs `count` requests over `connections` connections, each taking a contiguous share.
template <class Make>
int runMany(std::uint16_t port, std::int64_t count, std::int64_t connections, std::int64_t window,
            unsigned expected, const Make& make) {
  Failures failures;
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  const std::int64_t share = (count + connections - 1) / connections;
  for (std::int64_t begin = 0; begin < count; begin += share) {
    threads.emplace_back([&, begin] {
      runShare(port, begin, std::min(begin + share, count), window, expected, make, failures);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::fprintf(stderr, "%lld requests in %.2f s (%.0f/s), %lld failed\n",
               static_cast<long long>(count), seconds, static_cast<double>(count) / seconds,
               static_cast<long long>(failures.count()));
  if (failures.count() == 0) return 0;
  std::fprintf(stderr, "first failure: %s\n", failures.first().c_str());
  return 1;
}

std::string jsonString(std::string_view text) {
  // The kit's ids, sites and values are plain ASCII letters, digits and '-', so quoting suffices.
  return "\"" + std::string(text) + "\"";
}

int create(std::uint16_t port, const Options& options) {
  auto count = options.number("count");
  auto bytes = options.number("value-bytes", 100);
  auto connections = options.number("connections", 8);
  auto window = options.number("window", 16);
  const std::string site = options.text("site");
  const std::string prefix = options.text("prefix");
  if (!count || !bytes || !connections || !window || *connections == 0 || *window == 0 ||
      site.empty()) {
    return -1;
  }
  const std::string target = "/api/content?site_id=" + site;
  return runMany(port, *count, *connections, *window, 201, [&](std::int64_t i) {
    return makeRequest(http::verb::post, target,
                       "{\"id\":" + jsonString(idText(prefix, i)) + ",\"value\":" +
                           jsonString(valueText(i, *bytes)) + ",\"type\":\"text\"}");
  });
}

int update(std::uint16_t port, const Options& options) {
  auto count = options.number("count");
  auto bytes = options.number("value-bytes", 100);
  auto connections = options.number("connections", 8);
  auto window = options.number("window", 16);
  const std::string site = options.text("site");
  const std::string id = options.text("id");
  if (!count || !bytes || !connections || !window || *connections == 0 || *window == 0 ||
      site.empty() || id.empty()) {
    return -1;
  }
  const std::string target = "/api/content/" + id + "?site_id=" + site;
  return runMany(port, *count, *connections, *window, 200, [&](std::int64_t i) {
    return makeRequest(http::verb::put, target,
                       "{\"value\":" + jsonString(valueText(i, *bytes)) + "}");
  });
}

std::optional<Response> fetch(Connection& connection, const std::string& target, error_code& ec) {
  http::write(connection.socket, makeRequest(http::verb::get, target), ec);
  if (ec) return std::nullopt;
  Response response;
  http::read(connection.socket, connection.buffer, response, ec);
  if (ec) return std::nullopt;
  return response;
}

int get(std::uint16_t port, const Options& options) {
  const std::string target = options.text("target");
  if (target.empty()) return -1;
  Connection connection;
  error_code ec = connection.connect(port);
  std::optional<Response> response;
  if (!ec) response = fetch(connection, target, ec);
  if (ec) {
    std::fprintf(stderr, "get %s: %s\n", target.c_str(), ec.message().c_str());
    return 1;
  }
  if (response->result_int() != 200) {
    std::fprintf(stderr, "get %s: status %u\n", target.c_str(), response->result_int());
    return 1;
  }
  std::fwrite(response->body().data(), 1, response->body().size(), stdout);
  return 0;
}

// Prints the wall-clock time (nanoseconds since the epoch) at which /health first answered 200,
// so that the caller can subtract the time at which it started the server.
int wait(std::uint16_t port, const Options& options) {
  auto timeoutMs = options.number("timeout-ms", 5000);
  if (!timeoutMs) return -1;
  const auto deadline = Clock::now() + std::chrono::milliseconds(*timeoutMs);
  while (Clock::now() < deadline) {
    Connection connection;
    error_code ec = connection.connect(port);
    std::optional<Response> response;
    if (!ec) response = fetch(connection, "/health", ec);
    if (!ec && response->result_int() == 200) {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      std::printf("%lld\n", static_cast<long long>(
                                std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
      return 0;
    }
    // Polling faster than this would compete with the starting server for the CPU.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::fprintf(stderr, "no /health answer within %lld ms\n", static_cast<long long>(*timeoutMs));
  return 1;
}

// Opens the connections one after another, asks /health once on each and keeps them all open,
// idle, for the hold time before closing them together.
int idle(std::uint16_t port, const Options& options) {
  auto connections = options.number("connections");
  auto holdMs = options.number("hold-ms", 500);
  if (!connections || !holdMs) return -1;
  std::vector<std::unique_ptr<Connection>> open;
  open.reserve(static_cast<std::size_t>(*connections));
  for (std::int64_t i = 0; i < *connections; ++i) {
    auto connection = std::make_unique<Connection>();
    error_code ec = connection->connect(port);
    std::optional<Response> response;
    if (!ec) response = fetch(*connection, "/health", ec);
    if (ec || response->result_int() != 200) {
      std::fprintf(stderr, "connection %lld: %s\n", static_cast<long long>(i),
                   ec ? ec.message().c_str() : "unexpected status");
      return 1;
    }
    open.push_back(std::move(connection));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(*holdMs));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return 2;
  }
  std::optional<Options> options = Options::parse(argc, argv);
  std::optional<std::int64_t> port = options ? options->number("port") : std::nullopt;
  if (!port || *port == 0 || *port > 65535) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return 2;
  }
  const auto p = static_cast<std::uint16_t>(*port);
  const std::string_view command = argv[1];
  int status = -1;
  if (command == "create") status = create(p, *options);
  if (command == "update") status = update(p, *options);
  if (command == "get") status = get(p, *options);
  if (command == "wait") status = wait(p, *options);
  if (command == "idle") status = idle(p, *options);
  if (status >= 0) return status;
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}

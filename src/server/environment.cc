/*
 * Turns environment variables into EnvironmentSettings, starting from the struct's defaults and
 * overwriting a field only when its variable is set. Variables of one kind share a table that
 * pairs each name with the field it fills, so that one loop does the parsing, the range check and
 * the error text. Time values pass through parseSeconds() first. The first malformed value returns
 * an error at once, and the settings filled so far are dropped with it.
 */
#include "server/environment.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::server {
namespace {

// Digits, optionally a point and more digits: seconds to the nanosecond (later digits are
// dropped); nullopt for anything else, or for more than kMaxTimeLimitSeconds.
std::optional<std::chrono::nanoseconds> parseSeconds(std::string_view text) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
  // True for an empty part as well, which is why a missing whole part and a bare trailing point
  // ("5.") are refused separately below.
  auto digits = [](std::string_view part) {
    for (const char c : part) {
      // The cast is needed because isdigit is undefined for a negative char, which a byte above
      // 127 can be.
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  };
  if (whole.empty() || !digits(whole) || !digits(fraction)) return std::nullopt;
  if (point != std::string_view::npos && fraction.empty()) return std::nullopt;
  long seconds = 0;
  // The bound is tested on the plain number, before it becomes nanoseconds, so that a huge value
  // cannot overflow the duration.
  if (auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
      ec != std::errc() || seconds > kMaxTimeLimitSeconds) {
    return std::nullopt;
  }
  // Reads exactly nine digits, padding with zeros on the right: "0.5" gives 500000000 and "1.25"
  // gives one second and 250000000.
  long nanos = 0;
  for (std::size_t i = 0; i < 9; ++i)
    nanos = nanos * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  const auto value = std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
  // Catches what the whole seconds alone let through: "86400.5" passes the first test and fails
  // here.
  if (value > std::chrono::seconds(kMaxTimeLimitSeconds)) return std::nullopt;
  return value;
}

}  // namespace

Result<EnvironmentSettings> readEnvironment(const EnvironmentLookup& lookup) {
  EnvironmentSettings settings;
  if (const char* origins = lookup("CORVANE_ALLOWED_ORIGINS")) {
    Result<api::AllowedOrigins> parsed = api::AllowedOrigins::parse(origins);
    if (!parsed) return parsed.error().wrap("CORVANE_ALLOWED_ORIGINS");
    settings.origins = std::move(*parsed);
  }
  // A variable that is set but empty is not the same as one not set: it gets here and is refused.
  if (const char* privateReads = lookup("CORVANE_PRIVATE_READS")) {
    const std::string_view value(privateReads);
    if (value != "0" && value != "1") {
      return Error("CORVANE_PRIVATE_READS: \"" + std::string(value) + "\" is neither 0 nor 1");
    }
    settings.privateReads = value == "1";
  }
  // Pointers to members let the loop below write into settings.timeLimits; a further limit of this
  // type needs only a row here.
  const struct {
    const char* name;
    std::chrono::nanoseconds http::TimeLimits::*limit;
  } timeLimits[] = {
      {"CORVANE_HEADER_TIMEOUT", &http::TimeLimits::header},
      {"CORVANE_BODY_TIMEOUT", &http::TimeLimits::body},
      {"CORVANE_IDLE_TIMEOUT", &http::TimeLimits::idle},
      {"CORVANE_SEND_TIMEOUT", &http::TimeLimits::send},
  };
  for (const auto& [name, limit] : timeLimits) {
    const char* text = lookup(name);
    if (text == nullptr) continue;
    const std::optional<std::chrono::nanoseconds> seconds = parseSeconds(text);
    // Zero is tested on the parsed value, so "0.0000000001", whose tenth decimal is dropped, is
    // refused like "0".
    if (!seconds || seconds->count() == 0) {
      return Error(std::string(name) + ": \"" + text +
                   "\" is not a number of seconds above 0 and up to " +
                   std::to_string(kMaxTimeLimitSeconds));
    }
    settings.timeLimits.*limit = *seconds;
  }
  const struct {
    const char* name;
    std::chrono::milliseconds webhooks::DeliverySettings::*setting;
  } webhookTimes[] = {
      {"CORVANE_WEBHOOK_TIMEOUT", &webhooks::DeliverySettings::timeout},
      {"CORVANE_WEBHOOK_RETRY_DELAY", &webhooks::DeliverySettings::retryDelay},
      {"CORVANE_WEBHOOK_RETRY_FOR", &webhooks::DeliverySettings::retryFor},
  };
  for (const auto& [name, setting] : webhookTimes) {
    const char* text = lookup(name);
    if (text == nullptr) continue;
    const std::optional<std::chrono::nanoseconds> seconds = parseSeconds(text);
    // The cast drops what is below a millisecond: "1.2345" becomes 1234 ms and "0.0005" becomes 0.
    // Malformed text is mapped to 0 too, so the one test below refuses both.
    const auto ms = seconds ? std::chrono::duration_cast<std::chrono::milliseconds>(*seconds)
                            : std::chrono::milliseconds(0);
    if (ms.count() == 0) {
      return Error(std::string(name) + ": \"" + text +
                   "\" is not a number of seconds from 0.001 to " +
                   std::to_string(kMaxTimeLimitSeconds));
    }
    settings.webhooks.*setting = ms;
  }
  // These rows hold pointers into `settings` itself, because the fields lie directly in it and not
  // in a nested struct.
  for (const auto& [name, setting] :
       {std::pair{"CORVANE_REQUEST_MEMORY", &settings.requestMemory},
        std::pair{"CORVANE_EVENT_LOG_MEMORY", &settings.eventLogMemory}}) {
    const char* text = lookup(name);
    if (text == nullptr) continue;
    const std::string_view value(text);
    std::size_t mib = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), mib);
    // Comparing `end` with the end of the text refuses trailing characters such as "64MB". The
    // upper bound keeps the shift to bytes in range: 64 becomes 67108864, and the largest value,
    // 2^20, becomes 2^40.
    if (ec != std::errc() || end != value.data() + value.size() || mib == 0 ||
        mib > kMaxRequestMemoryMiB) {
      return Error(std::string(name) + ": \"" + std::string(value) +
                   "\" is not a whole number of MiB from 1 to " +
                   std::to_string(kMaxRequestMemoryMiB));
    }
    *setting = mib << 20;
  }
  for (const auto& [name, setting] : {std::pair{"CORVANE_METRICS", &settings.metrics},
                                      std::pair{"CORVANE_PG_PREPARED", &settings.pgPrepared},
                                      std::pair{"CORVANE_PG_NOTIFY", &settings.pgNotify}}) {
    const char* text = lookup(name);
    if (text == nullptr) continue;
    const std::string_view value(text);
    // The comparison is exact, so "ON", "1" and an empty value are errors.
    if (value != "on" && value != "off") {
      return Error(std::string(name) + ": \"" + std::string(value) + "\" is neither on nor off");
    }
    *setting = value == "on";
  }
  if (const char* text = lookup("CORVANE_METRICS_TOKEN")) {
    // An empty metricsToken means that a scrape needs no token, so accepting an empty name would
    // open the endpoint the variable was set to close.
    if (*text == '\0') return Error("CORVANE_METRICS_TOKEN: the token's name is empty");
    settings.metricsToken = text;
  }
  return settings;
}

}  // namespace corvane::server

// The text that GET /metrics answers with: the exposition format 0.0.4, in which every metric
// family is a "# HELP" and a "# TYPE" line followed by its samples, one a line, as
// `name{label="value",...} number`. Label values and help texts are escaped as the format
// requires (a backslash, a double quote in a label value, a line feed), so that no value can end
// a line or a label early.
//
// Thread safety: a value, built by one thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

using Label = std::pair<std::string_view, std::string_view>;

class Exposition {
 public:
  // Opens a family; its samples follow. `type` is "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);

  void sample(std::string_view name, std::span<const Label> labels, double value);
  void sample(std::string_view name, std::span<const Label> labels, std::uint64_t value);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value) {
    sample(name, std::span<const Label>(labels.begin(), labels.size()), value);
  }
  void sample(std::string_view name, std::initializer_list<Label> labels, double value) {
    sample(name, std::span<const Label>(labels.begin(), labels.size()), value);
  }

  // The samples of one histogram of the family `name`: its buckets, cumulative, with their upper
  // bounds (`bounds`, in the unit observed, divided by `unit` for the bucket's "le"), then
  // +Inf, the sum (divided by `unit` as well) and the count. `counts` holds one count per bound
  // and one past them, each of its bucket alone.
  void histogram(std::string_view name, std::span<const Label> labels,
                 std::span<const std::uint64_t> bounds, std::span<const std::uint64_t> counts,
                 std::uint64_t sum, double unit);

  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  void beginSample(std::string_view name, std::span<const Label> labels,
                   std::string_view suffix = {}, std::string_view le = {});
  std::string text_;
};

// A number as the format writes it: the shortest decimal that reads back the same, in fixed
// notation from 1e-6 to below 1e15; "+Inf", "-Inf" or "NaN".
std::string formatNumber(double value);

}  // namespace corvane::metrics

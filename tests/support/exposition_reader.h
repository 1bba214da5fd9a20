// A strict reader of the text exposition format 0.0.4 for tests of GET /metrics: it reads the
// whole text into its families and samples, or names the first line that breaks a rule of the
// format or of the naming conventions: a "# HELP" and a "# TYPE" line, once each, open every
// family before its samples; names and label names are well formed, label values are quoted with
// only the three escapes, no series appears twice, a counter's name ends in "_total" and its
// values are not negative, and each histogram's buckets rise in "le", are cumulative and end in
// "+Inf" with the count. Empty lines, other comments and timestamps, which this server never
// writes, are refused too.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::testing {

using MetricLabels = std::map<std::string, std::string>;

struct MetricSample {
  std::string name;  // with its suffix: "x_bucket", "x_sum", "x_count" in a histogram
  MetricLabels labels;
  double value = 0;
};

struct MetricFamily {
  std::string name;
  std::string type;
  std::string help;
  std::vector<MetricSample> samples;
};

struct ReadExposition {
  std::vector<MetricFamily> families;

  const MetricFamily* family(std::string_view name) const;
  // The value of the sample `name` with exactly `labels`; nullopt when there is none.
  std::optional<double> value(std::string_view name, const MetricLabels& labels = {}) const;
  // The value, or 0 when there is no such sample (a counter not yet incremented).
  double count(std::string_view name, const MetricLabels& labels = {}) const {
    return value(name, labels).value_or(0);
  }
};

// The exposition, or the first problem, "line N: what".
std::variant<ReadExposition, std::string> readExposition(std::string_view text);

}  // namespace corvane::testing

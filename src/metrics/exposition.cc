/*
 * Builds the text of a scrape by appending to one string, text_, from top to bottom. family()
 * writes the two header lines, and sample() or histogram() adds the lines below them; nothing here
 * checks that order, so the caller opens a family before its samples. Sample lines start in
 * beginSample(), which ends with the space before the number; its caller appends the number and
 * the line feed.
 */
#include "metrics/exposition.h"

#include <charconv>
#include <cmath>
#include <iterator>

namespace corvane::metrics {
namespace {

// `quote`: also the double quote, which a label value escapes and a help text does not.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (const char c : text) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      // In a help text the quote falls through and is copied as it stands: a"b stays a"b there,
      // but becomes a\"b in a label value.
      case '"':
        if (quote) {
          out.append("\\\"");
          break;
        }
        [[fallthrough]];
      default:
        out.push_back(c);
    }
  }
}

void appendLabel(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append("=\"");
  appendEscaped(out, value, true);
  out.push_back('"');
}

}  // namespace

std::string formatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char digits[32];
  // Fixed notation reads best ("0.0001", not "1e-04") while it stays short.
  const double size = std::fabs(value);
  // In the fixed range the shortest form has at most 17 significant digits, so with sign, point
  // and leading zeros it fits the 32 bytes.
  const auto format = value == 0 || (size >= 1e-6 && size < 1e15) ? std::chars_format::fixed
                                                                  : std::chars_format::general;
  const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), value, format);
  return std::string(digits, ec == std::errc() ? end : digits);
}

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
  text_.append("# HELP ").append(name).push_back(' ');
  appendEscaped(text_, help, false);
  text_.append("\n# TYPE ").append(name).push_back(' ');
  text_.append(type).push_back('\n');
}

void Exposition::beginSample(std::string_view name, std::span<const Label> labels,
                             std::string_view suffix, std::string_view le) {
  text_.append(name).append(suffix);
  if (!labels.empty() || !le.empty()) {
    text_.push_back('{');
    bool first = true;
    for (const auto& [label, value] : labels) {
      if (!first) text_.push_back(',');
      first = false;
      appendLabel(text_, label, value);
    }
    // `le` comes after the caller's labels; with none of those, `first` is still true and no comma
    // precedes it.
    if (!le.empty()) {
      if (!first) text_.push_back(',');
      appendLabel(text_, "le", le);
    }
    text_.push_back('}');
  }
  text_.push_back(' ');
}

void Exposition::sample(std::string_view name, std::span<const Label> labels, double value) {
  beginSample(name, labels);
  text_.append(formatNumber(value)).push_back('\n');
}

// Kept apart from the double overload so that a counter above 2^53 is written exactly, not
// rounded.
void Exposition::sample(std::string_view name, std::span<const Label> labels, std::uint64_t value) {
  beginSample(name, labels);
  text_.append(std::to_string(value)).push_back('\n');
}

void Exposition::histogram(std::string_view name, std::span<const Label> labels,
                           std::span<const std::uint64_t> bounds,
                           std::span<const std::uint64_t> counts, std::uint64_t sum, double unit) {
  // With bounds {1000, 5000}, counts {2, 3, 1} and unit 1000, the buckets read le="1" 2, le="5" 5
  // and le="+Inf" 6. The running total also serves as _count, so that the two agree.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    cumulative += counts[i];
    const std::string le =
        i < bounds.size() ? formatNumber(static_cast<double>(bounds[i]) / unit) : "+Inf";
    beginSample(name, labels, "_bucket", le);
    text_.append(std::to_string(cumulative)).push_back('\n');
  }
  beginSample(name, labels, "_sum");
  text_.append(formatNumber(static_cast<double>(sum) / unit)).push_back('\n');
  beginSample(name, labels, "_count");
  text_.append(std::to_string(cumulative)).push_back('\n');
}

}  // namespace corvane::metrics

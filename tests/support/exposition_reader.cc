/*
 * Checks a metrics text line by line while collecting its families and samples. readExposition()
 * splits the text and feeds one Reader, whose comment() opens and types a family and whose
 * sample() adds to the family opened last. The checks return nullopt when all is well and a
 * description otherwise, and the first description ends the reading. Histograms are checked after
 * the last line, because their rules span several samples.
 */
#include "support/exposition_reader.h"

#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

namespace corvane::testing {
namespace {

// The ranges are plain ASCII, independent of the locale. `colon` separates metric names, which may
// hold ':', from label names, which may not.
bool isNameStart(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
bool isNameChar(char c, bool colon) { return isNameStart(c, colon) || (c >= '0' && c <= '9'); }

// A metric name (colons allowed) or a label name at the front of `rest`, taken off it.
std::optional<std::string> takeName(std::string_view& rest, bool colon) {
  // On failure `rest` is left as it was; on success it starts at the first character that is not
  // part of the name.
  if (rest.empty() || !isNameStart(rest.front(), colon)) return std::nullopt;
  std::size_t end = 1;
  while (end < rest.size() && isNameChar(rest[end], colon)) ++end;
  std::string name(rest.substr(0, end));
  rest.remove_prefix(end);
  return name;
}

// A float as the format writes it: a decimal number, "+Inf", "-Inf" or "NaN".
std::optional<double> parseValue(std::string_view text) {
  if (text == "+Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  if (text == "NaN") return std::nan("");
  if (text.empty()) return std::nullopt;
  // strtod() takes more than the format allows, such as "0x10", "inf" or leading spaces, so other
  // characters are refused before it runs.
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+')) {
      return std::nullopt;
    }
  }
  // strtod() needs a terminating null, which a view into the middle of a line does not have.
  const std::string owned(text);
  char* end = nullptr;
  const double value = std::strtod(owned.c_str(), &end);
  // The filter lets through text like "1-2"; strtod() stops after the "1", and the unread
  // remainder gives it away.
  if (end != owned.c_str() + owned.size()) return std::nullopt;
  return value;
}

// The state carried from line to line. The last element of `families` is the open one, while the
// two sets remember names and series over the whole text to find repeats.
struct Reader {
  std::vector<MetricFamily> families;
  std::set<std::string> familyNames;
  std::set<std::pair<std::string, MetricLabels>> series;
  bool typed = false;  // the current family has its TYPE line

  std::optional<std::string> comment(std::string_view line) {
    // The caller has already matched "# ", so two characters are there to skip; "HELP " and "TYPE
    // " are both five long.
    std::string_view rest = line.substr(2);
    const bool help = rest.starts_with("HELP ");
    if (!help && !rest.starts_with("TYPE ")) return "a comment that is neither HELP nor TYPE";
    rest.remove_prefix(5);
    std::optional<std::string> name = takeName(rest, true);
    if (!name) return "a malformed metric name";
    if (rest.empty() || rest.front() != ' ') return "no space after the name";
    rest.remove_prefix(1);
    if (help) {
      // Only a HELP line opens a family, so refusing a known name here also keeps an earlier
      // family from being reopened further down.
      if (familyNames.contains(*name)) return "a second family " + *name;
      std::string text;
      for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '\\') {
          text.push_back(rest[i]);
          continue;
        }
        // Steps from the backslash to the character it escapes; the loop's own increment then
        // moves past both.
        if (++i == rest.size()) return "a help text ending in a backslash";
        if (rest[i] == 'n')
          text.push_back('\n');
        else if (rest[i] == '\\')
          text.push_back('\\');
        else
          return "an escape other than \\\\ and \\n in a help text";
      }
      familyNames.insert(*name);
      families.push_back(MetricFamily{*name, "", text, {}});
      // Cleared for each new family, so that a sample coming before its TYPE line is refused.
      typed = false;
      return std::nullopt;
    }
    // A `typed` that is already true means a second TYPE line for the same family.
    if (families.empty() || families.back().name != *name || typed) {
      return "a TYPE line that does not follow the HELP line of its family";
    }
    if (rest != "counter" && rest != "gauge" && rest != "histogram") return "an unknown type";
    if (rest == "counter" && !name->ends_with("_total")) return "a counter without _total";
    families.back().type = std::string(rest);
    typed = true;
    return std::nullopt;
  }

  std::optional<std::string> sample(std::string_view line) {
    if (families.empty() || !typed) return "a sample outside a family";
    MetricFamily& family = families.back();
    std::string_view rest = line;
    std::optional<std::string> name = takeName(rest, true);
    if (!name) return "a malformed metric name";
    const bool histogram = family.type == "histogram";
    // A histogram x takes x_bucket, x_sum and x_count but no bare x; the other types take only
    // their own name.
    if (histogram ? (*name != family.name + "_bucket" && *name != family.name + "_sum" &&
                     *name != family.name + "_count")
                  : *name != family.name) {
      return "a sample " + *name + " in the family " + family.name;
    }
    MetricLabels labels;
    if (!rest.empty() && rest.front() == '{') {
      rest.remove_prefix(1);
      // Each pass reads one label and its quoted value. After a comma another label must follow,
      // so a trailing comma is refused, and so are empty braces.
      while (true) {
        std::optional<std::string> label = takeName(rest, false);
        if (!label || label->starts_with("__")) return "a malformed label name";
        if (!rest.starts_with("=\"")) return "no =\" after a label name";
        rest.remove_prefix(2);
        std::string value;
        while (true) {
          if (rest.empty()) return "an unterminated label value";
          const char c = rest.front();
          rest.remove_prefix(1);
          // Only a bare quote gets here; an escaped one is consumed together with its backslash
          // further down.
          if (c == '"') break;
          if (c != '\\') {
            value.push_back(c);
            continue;
          }
          if (rest.empty()) return "an unterminated escape";
          const char escaped = rest.front();
          rest.remove_prefix(1);
          if (escaped == 'n')
            value.push_back('\n');
          else if (escaped == '\\' || escaped == '"')
            value.push_back(escaped);
          else
            return "an escape other than \\\\, \\\" and \\n in a label value";
        }
        if (!labels.emplace(*label, value).second) return "the label " + *label + " twice";
        if (rest.starts_with("}")) {
          rest.remove_prefix(1);
          break;
        }
        if (!rest.starts_with(",")) return "no comma between labels";
        rest.remove_prefix(1);
      }
    }
    if (!rest.starts_with(" ")) return "no single space before the value";
    rest.remove_prefix(1);
    std::optional<double> value = parseValue(rest);
    // Everything after the space has to be one number, so "5 1700" fails on its second space.
    if (!value) return "a malformed value (or a timestamp): \"" + std::string(rest) + "\"";
    // Written as a negation so that NaN, which compares false with everything, is refused too.
    if (family.type == "counter" && !(*value >= 0)) return "a counter below 0";
    // The labels are a sorted map, so {a="1",b="2"} and {b="2",a="1"} count as the same series.
    // The key includes the sample's name, which keeps x_sum and x_count apart.
    if (!series.emplace(*name, labels).second) return "a series twice: " + std::string(line);
    // Both sides must agree: a bucket has an le label, and a sum or count has none.
    // checkHistogram() relies on this when it looks up le.
    if (histogram && (*name == family.name + "_bucket") != labels.contains("le")) {
      return "an le label on a histogram's sum or count, or none on a bucket";
    }
    family.samples.push_back(MetricSample{*name, std::move(labels), *value});
    return std::nullopt;
  }
};

// Each label set of a histogram: buckets rising in le and in count, +Inf last and equal to the
// count, one sum.
std::optional<std::string> checkHistogram(const MetricFamily& family) {
  // The parts of one label set. The optionals tell a sum or count that never came from one that is
  // 0.
  struct Series {
    std::vector<std::pair<double, double>> buckets;  // le, count
    std::optional<double> sum, count;
  };
  std::map<MetricLabels, Series> all;
  for (const MetricSample& sample : family.samples) {
    MetricLabels labels = sample.labels;
    // Without le, a bucket gets the same key as its sum and count: x_bucket{path="/",le="0.5"} and
    // x_sum{path="/"} both land under {path="/"}.
    labels.erase("le");
    Series& series = all[labels];
    if (sample.name.ends_with("_bucket")) {
      std::optional<double> le = parseValue(sample.labels.at("le"));
      if (!le) return "a malformed le in " + family.name;
      series.buckets.emplace_back(*le, sample.value);
    } else if (sample.name.ends_with("_sum")) {
      series.sum = sample.value;
    } else {
      series.count = sample.value;
    }
  }
  for (const auto& [labels, series] : all) {
    if (series.buckets.empty() || !series.sum || !series.count) {
      return family.name + ": a histogram without buckets, sum or count";
    }
    for (std::size_t i = 1; i < series.buckets.size(); ++i) {
      // Compares numbers, not text: le="1" and le="1.0" are different series to sample() but equal
      // bounds here, and are refused. The negation refuses NaN as well.
      if (!(series.buckets[i].first > series.buckets[i - 1].first)) {
        return family.name + ": buckets not rising in le";
      }
      // Equal neighbours are fine, as a bucket may add nothing: 2, 2, 5 passes and 2, 1 does not.
      if (series.buckets[i].second < series.buckets[i - 1].second) {
        return family.name + ": buckets not cumulative";
      }
    }
    if (!std::isinf(series.buckets.back().first) || series.buckets.back().second != *series.count) {
      return family.name + ": the last bucket is not +Inf with the count";
    }
  }
  return std::nullopt;
}

}  // namespace

// The pointer leads into `families`, so it holds only while this object lives and that vector is
// unchanged.
const MetricFamily* ReadExposition::family(std::string_view name) const {
  for (const MetricFamily& family : families) {
    if (family.name == name) return &family;
  }
  return nullptr;
}

std::optional<double> ReadExposition::value(std::string_view name,
                                            const MetricLabels& labels) const {
  for (const MetricFamily& family : families) {
    for (const MetricSample& sample : family.samples) {
      if (sample.name == name && sample.labels == labels) return sample.value;
    }
  }
  return std::nullopt;
}

std::variant<ReadExposition, std::string> readExposition(std::string_view text) {
  // With a final line feed assured, the search for '\n' in the loop finds one for every line. An
  // empty text passes and yields no families.
  if (!text.empty() && text.back() != '\n')
    return std::string("the text does not end in a line feed");
  Reader reader;
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    std::optional<std::string> problem;
    if (line.empty()) {
      problem = "an empty line";
    } else if (line.find('\r') != std::string_view::npos) {
      problem = "a carriage return";
    } else if (line.starts_with("# ")) {
      problem = reader.comment(line);
    } else if (line.starts_with("#")) {
      problem = "a comment without a space after #";
    } else {
      problem = reader.sample(line);
    }
    if (problem) return "line " + std::to_string(number) + ": " + *problem;
  }
  for (const MetricFamily& family : reader.families) {
    // Catches a HELP line left without its TYPE. A typed family without samples is accepted,
    // histograms included.
    if (family.type.empty()) return family.name + ": no TYPE line";
    if (family.type != "histogram") continue;
    if (std::optional<std::string> problem = checkHistogram(family)) return *problem;
  }
  return ReadExposition{std::move(reader.families)};
}

}  // namespace corvane::testing

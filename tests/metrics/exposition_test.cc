// The exposition writer against the strict reader of the tests (support/exposition_reader.h):
// what it writes reads back as written, label values and help texts with the characters that
// the format escapes included, numbers in the format's forms, histograms cumulative; and the
// reader itself refuses each kind of malformed text, so that a test that reads an answer with it
// can fail.
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "support/exposition_reader.h"

namespace corvane::testing {
namespace {

// Reads the text or fails the test with the reader's complaint and the text itself. ADD_FAILURE
// does not stop the test, so the caller goes on with an empty result and must check sizes before
// indexing.
ReadExposition readOrFail(const std::string& text) {
  auto read = readExposition(text);
  if (auto* problem = std::get_if<std::string>(&read)) {
    ADD_FAILURE() << *problem << "\n" << text;
    return {};
  }
  return std::get<ReadExposition>(read);
}

TEST(ExpositionTest, LabelValuesAndHelpTextsReadBackAsWritten) {
  // Holds the three characters that need escaping in a label value (backslash, quote, line feed),
  // plus a brace, a comma and an equals sign, which would mislead a reader that splits on them
  // without minding the quotes.
  const std::string tricky = "a\\b\"c\nd}e,f=\"g\"";
  metrics::Exposition out;
  out.family("x_total", "counter", "Help with \\ a backslash,\na line feed and \"quotes\".");
  out.sample("x_total", {{"path", tricky}, {"plain", "p"}}, std::uint64_t{3});
  // The exact text is compared before it is read back, since a mistake shared by writer and reader
  // would cancel out in the round trip. Quotes stay bare in the help text but are escaped in label
  // values.
  EXPECT_EQ(out.text(),
            "# HELP x_total Help with \\\\ a backslash,\\na line feed and \"quotes\".\n"
            "# TYPE x_total counter\n"
            "x_total{path=\"a\\\\b\\\"c\\nd}e,f=\\\"g\\\"\",plain=\"p\"} 3\n");
  const ReadExposition read = readOrFail(out.text());
  // Must stop the test on failure, as the next line takes the first family.
  ASSERT_EQ(read.families.size(), 1u);
  EXPECT_EQ(read.families[0].help, "Help with \\ a backslash,\na line feed and \"quotes\".");
  EXPECT_EQ(read.value("x_total", {{"path", tricky}, {"plain", "p"}}), 3);
}

// Compares texts rather than numbers, which also makes NaN testable, since NaN is unequal to
// itself. A large value with a fraction, 1797848318.08, keeps all its digits, while 1e20 goes to
// exponent form.
TEST(ExpositionTest, NumbersAreWrittenInTheFormatsForms) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {0.0001, "0.0001"},
      {2.5, "2.5"},
      {1797848318.08, "1797848318.08"},
      {1e-9, "1e-09"},
      {1e20, "1e+20"},
      {-3.25, "-3.25"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(metrics::formatNumber(c.value), c.text) << c.text;
}

TEST(ExpositionTest, AHistogramsBucketsAreCumulativeAndEndWithItsCount) {
  metrics::Exposition out;
  out.family("t_seconds", "histogram", "Times.");
  // Bounds and sum are whole numbers that the last argument of histogram() divides: 1'000'000 /
  // 1e9 gives le="0.001", and the sum 1'500'000'000 / 1e9 gives 1.5.
  const std::uint64_t bounds[] = {1'000'000, 10'000'000};
  // There is one count more than there are bounds. The writer adds them up: 2, then 2 + 0 = 2,
  // then 2 + 5 = 7 for +Inf, which must equal the _count sample.
  const std::uint64_t counts[] = {2, 0, 5};  // each bucket alone, the last past every bound
  const metrics::Label labels[] = {{"route", "/r"}};
  out.histogram("t_seconds", labels, bounds, counts, 1'500'000'000, 1e9);
  const ReadExposition read = readOrFail(out.text());
  EXPECT_EQ(read.value("t_seconds_bucket", {{"route", "/r"}, {"le", "0.001"}}), 2);
  EXPECT_EQ(read.value("t_seconds_bucket", {{"route", "/r"}, {"le", "0.01"}}), 2);
  EXPECT_EQ(read.value("t_seconds_bucket", {{"route", "/r"}, {"le", "+Inf"}}), 7);
  EXPECT_EQ(read.value("t_seconds_sum", {{"route", "/r"}}), 1.5);
  EXPECT_EQ(read.value("t_seconds_count", {{"route", "/r"}}), 7);
}

TEST(ExpositionReaderTest, RefusesEachKindOfMalformedText) {
  // Well-formed openings shared by the cases, so that the fault lies in what follows them.
  const std::string head = "# HELP x_total X.\n# TYPE x_total counter\n";
  const std::string histogram = "# HELP h H.\n# TYPE h histogram\n";
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {head + "x_total 1", "no final line feed"},
      {head + "\nx_total 1\n", "an empty line"},
      {head + "x_total 1\r\n", "a carriage return"},
      {"x_total 1\n", "a sample before its family"},
      {"# TYPE x_total counter\nx_total 1\n", "TYPE without HELP"},
      {head + "# HELP x_total again\n# TYPE x_total counter\n", "a family twice"},
      {"# HELP x X.\n# TYPE x counter\nx 1\n", "a counter without _total"},
      {head + "x_total -1\n", "a counter below 0"},
      {head + "y_total 1\n", "a sample of another family"},
      {head + "x_total{a=\"1\"} 1\nx_total{a=\"1\"} 2\n", "a series twice"},
      {head + "x_total{a=\"1\",a=\"2\"} 1\n", "a label twice"},
      {head + "x_total{1a=\"1\"} 1\n", "a malformed label name"},
      {head + "x_total{a=\"x\\t\"} 1\n", "an unknown escape"},
      {head + "x_total{a=\"x} 1\n", "an unterminated value"},
      {head + "x_total{a=\"x\"b=\"y\"} 1\n", "no comma"},
      {head + "x_total one\n", "a malformed value"},
      {head + "x_total 1 1700000000\n", "a timestamp"},
      {head + "x_total  1\n", "two spaces"},
      {"# HELP x_total X.\n# TYPE x_total summary\n", "an unknown type"},
      {"# a comment\n", "another comment"},
      {histogram + "h_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n",
       "buckets not cumulative"},
      {histogram + "h_bucket{le=\"2\"} 1\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 1\n"
                   "h_sum 1\nh_count 1\n",
       "buckets not rising in le"},
      {histogram + "h_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 3\n",
       "+Inf other than the count"},
      {histogram + "h_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n", "no +Inf bucket"},
      {histogram + "h_bucket{le=\"+Inf\"} 1\nh_count 1\n", "no sum"},
      {histogram + "h_bucket 1\nh_sum 1\nh_count 1\n", "a bucket without le"},
  };
  for (const auto& c : cases) {
    // Checks only that the text is refused, not with which message; why just names the case when
    // it fails.
    EXPECT_TRUE(std::holds_alternative<std::string>(readExposition(c.text))) << c.why;
  }
  // The same opening with a good sample is accepted, so the refusals above are not caused by the
  // opening itself.
  EXPECT_TRUE(std::holds_alternative<ReadExposition>(readExposition(head + "x_total 1\n")));
}

}  // namespace
}  // namespace corvane::testing

/*
 * Pins the exact text produced by the format helpers and also covers the error type and the number
 * parsers from two other headers. Most checks compare a literal input with a literal output;
 * larger groups use tables with a trace naming the case. The time zone test is the one that
 * changes state of the whole process, through the TZ variable, and it removes that variable at the
 * end.
 */
#include "internal/utils/format.h"

#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

#include "internal/utils/error.h"
#include "internal/utils/parse.h"

namespace lumo {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The cases sit at the unit changes. 999999999 ns is one short of a second and must stay
// "999.999999ms" without rounding up, 2h keeps its zero minutes and seconds, and 1 ns beside 90
// minutes needs nine decimals.
TEST(FormatDuration, CompactUnits) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5µs"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(300), "300ms"},
      {milliseconds(42500), "42.5s"},
      {seconds(60) + milliseconds(2), "1m0.002s"},
      {hours(2), "2h0m0s"},
      {minutes(90) + nanoseconds(1), "1h30m0.000000001s"},
      {seconds(-1) - milliseconds(500), "-1.5s"},
      {seconds(30), "30s"},
      {nanoseconds(999999999), "999.999999ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(Quote, Escapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"ALL", "\"ALL\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string("\x00\x01\x7f", 3), "\"\\x00\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"检查", "\"检查\""},
      {"\u0085", "\"\\u0085\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(FormatFloat, ShortestDefaultForm) {
  EXPECT_EQ(FormatFloat(0.8), "0.8");
  EXPECT_EQ(FormatFloat(200.0), "200");
  // The first exponent that switches to the e form; 0.0001 below is the last small value that
  // still stays plain.
  EXPECT_EQ(FormatFloat(1e6), "1e+06");
  EXPECT_EQ(FormatFloat(123456789.0), "1.23456789e+08");
  EXPECT_EQ(FormatFloat(0.0001), "0.0001");
  EXPECT_EQ(FormatFloat(0.000015), "1.5e-05");
  EXPECT_EQ(FormatFloat(-2.5), "-2.5");
  // Goes through the float overload; as a double this value would print more digits.
  EXPECT_EQ(FormatFloat(0.1f), "0.1");
  EXPECT_EQ(FormatFloat(0.0), "0");
}

TEST(FormatCollections, ListsMapsAndFields) {
  EXPECT_EQ(FormatList(std::vector<int>{}), "[]");
  EXPECT_EQ(FormatList(std::vector<std::string>{"a", "b", "c"}), "[a b c]");
  // The iteration order of this map is unspecified, so the expected text holds only because
  // FormatMap sorts the keys.
  std::unordered_map<std::string, int> m{{"b", 2}, {"a", 1}, {"c", 3}};
  EXPECT_EQ(FormatMap(m), "map[a:1 b:2 c:3]");
  // Checks that a map whose values are lists compiles and that an empty one prints just the
  // brackets.
  EXPECT_EQ(FormatMap(std::map<std::string, std::vector<int>>{}), "map[]");
  EXPECT_EQ(FormatFields({{"Name", "x"}, {"Count", "3"}}), "{Name:x Count:3}");
}

TEST(FormatRFC3339, UtcAndOffset) {
  auto t = std::chrono::system_clock::time_point(seconds(1781456709));  // 2026-06-14T17:05:09Z
  EXPECT_EQ(FormatRFC3339(t, true), "2026-06-14T17:05:09Z");
  setenv("TZ", "Asia/Shanghai", 1);
  // localtime_r need not look at TZ again by itself, so tzset must follow each change of the
  // variable.
  tzset();
  EXPECT_EQ(FormatRFC3339(t), "2026-06-15T01:05:09+08:00");
  EXPECT_EQ(FormatLogTime(t), "2026/06/15 01:05:09");
  // An offset that is negative and not a whole number of hours checks the sign and the minutes:
  // 17:05:09 less 2:30 is 14:35:09.
  setenv("TZ", "America/St_Johns", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339(t), "2026-06-14T14:35:09-02:30");
  // Keeps the zone set above from leaking into later tests in the same process.
  unsetenv("TZ");
  tzset();
}

TEST(Error, WrapKeepsCauseAndText) {
  Error root = SysError("open", "/x/conf.yaml", ENOENT);
  EXPECT_EQ(root.message(), "open /x/conf.yaml: no such file or directory");
  // root is passed twice: first as the cause to keep, then as the argument that fills the second
  // placeholder.
  Error wrapped = Wrapf(root, "read config file {} failed: {}", "/x/conf.yaml", root);
  EXPECT_EQ(wrapped.message(), "read config file /x/conf.yaml failed: open /x/conf.yaml: no such file or directory");
  // Must stop the test on null, since the next line dereferences the pointer.
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(*wrapped.cause(), root);
  // The error number given to the inner error must be readable from the outer one.
  EXPECT_EQ(wrapped.sysErrno(), ENOENT);
  EXPECT_EQ(fmt::format("{}", wrapped), wrapped.message());
}

// Each input goes through both parsers, with limits on either side: 18446744073709551615 is the
// largest unsigned value and out of range when signed, and 9223372036854775808 is one above the
// signed maximum. A plus sign is valid only for ParseInt; spaces and a 0x prefix are refused by
// both.
TEST(Parse, DecimalNumbers) {
  struct Case {
    std::string_view in;
    std::string uint;  // value, or the error text
    std::string sint;
  };
  const Case cases[] = {
      {"0", "0", "0"},
      {"18446744073709551615", "18446744073709551615", "parsing \"18446744073709551615\": value out of range"},
      {"18446744073709551616", "parsing \"18446744073709551616\": value out of range",
       "parsing \"18446744073709551616\": value out of range"},
      {"+42", "parsing \"+42\": invalid syntax", "42"},
      {"-9223372036854775808", "parsing \"-9223372036854775808\": invalid syntax", "-9223372036854775808"},
      {"9223372036854775808", "9223372036854775808", "parsing \"9223372036854775808\": value out of range"},
      {"", "parsing \"\": invalid syntax", "parsing \"\": invalid syntax"},
      {"-", "parsing \"-\": invalid syntax", "parsing \"-\": invalid syntax"},
      {" 1", "parsing \" 1\": invalid syntax", "parsing \" 1\": invalid syntax"},
      {"0x10", "parsing \"0x10\": invalid syntax", "parsing \"0x10\": invalid syntax"},
  };
  // Reduces a result to one string, the number or the error message, so a single column can hold
  // either.
  auto text = [](const auto& r) { return r ? std::to_string(*r) : r.error().message(); };
  for (const auto& c : cases) {
    EXPECT_EQ(text(ParseUint(c.in)), c.uint) << c.in;
    EXPECT_EQ(text(ParseInt(c.in)), c.sint) << c.in;
  }
}

TEST(Text, TrimSplitFields) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(TrimSpace(" \t a b\r\n"), "a b");
  EXPECT_EQ(TrimSpace(" \n"), "");
  EXPECT_EQ(Split("a:b::c", ':'), (V{"a", "b", "", "c"}));
  // With a limit of 3 the last piece keeps its own colon.
  EXPECT_EQ(Split("0::/user.slice:x", ':', 3), (V{"0", "", "/user.slice:x"}));
  // Empty text splits into one empty piece, whereas Fields finds none in blank text.
  EXPECT_EQ(Split("", ','), (V{""}));
  EXPECT_EQ(Fields("  0 out\tsrc  \n"), (V{"0", "out", "src"}));
  EXPECT_EQ(Fields(" \t\n"), V{});
}

}  // namespace
}  // namespace lumo

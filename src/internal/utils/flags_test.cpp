/*
 * Checks flag parsing through the public interface, with string streams in place of the terminal.
 * The table tests build a fresh FlagSet and Opts for each case, register the same four flags
 * through define, run Parse once and compare the outcome, the targets and the captured output.
 * Separate tests cover accepted forms, error lines, the help listing and the version flag.
 */
#include "internal/utils/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace lumo {
namespace {

struct Opts {
  std::string file;
  std::string format;
  bool summary = false;
  int64_t tail = 0;
};

// Registers the flags in name order and binds them to o, which must outlive the Parse call. The
// only default that is not empty, false or zero is "text", so it alone shows up in the help
// listing.
void define(FlagSet& fs, Opts& o) {
  fs.String("file", &o.file, "", "ring file path");
  fs.String("format", &o.format, "text", "output format: text | csv");
  fs.Bool("summary", &o.summary, false, "summary only");
  fs.Int("tail", &o.tail, 0, "last N records");
}

// The cases pin where flags end: after "extra" the text "-tail 5" is left in the rest and tail
// stays 0, while "--" itself is dropped from the rest. In the last case "-tail" is the value of
// -file, so it is not read as a flag.
TEST(FlagSet, ParsesSingleDashForms) {
  struct Case {
    std::vector<std::string> args;
    Opts want;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, {"", "text", false, 0}, {}},
      {{"-file", "/a", "-format=csv"}, {"/a", "csv", false, 0}, {}},
      {{"--file=/b", "-summary", "-tail", "12"}, {"/b", "text", true, 12}, {}},
      {{"-summary=false", "-tail=-3"}, {"", "text", false, -3}, {}},
      {{"-summary=true", "extra", "-tail", "5"}, {"", "text", true, 0}, {"extra", "-tail", "5"}},
      {{"-file", "x", "--", "-tail"}, {"x", "text", false, 0}, {"-tail"}},
      {{"-file", "-tail"}, {"-tail", "text", false, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream err;
    FlagSet fs("prog", err);
    Opts o;
    define(fs, o);
    // Stops the test at the first failed parse, with the error text in the message, since the
    // targets would then mean little.
    ASSERT_EQ(fs.Parse(c.args), FlagSet::Outcome::kOk) << err.str();
    EXPECT_EQ(o.file, c.want.file);
    EXPECT_EQ(o.format, c.want.format);
    EXPECT_EQ(o.summary, c.want.summary);
    EXPECT_EQ(o.tail, c.want.tail);
    EXPECT_EQ(fs.Args(), c.rest);
    // A successful parse must write nothing to the error stream.
    EXPECT_EQ(err.str(), "");
  }
}

// Five ways to fail: unknown name, missing value, bad number, bad boolean and too many dashes.
TEST(FlagSet, ErrorsPrintLineAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-file"}, "flag needs an argument: -file"},
      {{"-tail", "x"}, "invalid value \"x\" for flag -tail: parse error"},
      {{"-summary=maybe"}, "invalid boolean value \"maybe\" for -summary: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firstLine);
    std::ostringstream err;
    FlagSet fs("prog", err);
    Opts o;
    define(fs, o);
    bool usageCalled = false;
    // Replacing the usage printer leaves just the error line in err, so it can be compared
    // exactly, and the flag shows that usage was still requested.
    fs.SetUsage([&] { usageCalled = true; });
    EXPECT_EQ(fs.Parse(c.args), FlagSet::Outcome::kError);
    EXPECT_EQ(err.str(), c.firstLine + "\n");
    EXPECT_TRUE(usageCalled);
  }
}

TEST(FlagSet, HelpAndDefaultsListing) {
  // None of these names is registered by define, so Parse falls back to its built-in help.
  for (const char* h : {"-h", "-help", "--help"}) {
    std::ostringstream err;
    FlagSet fs("prog", err);
    Opts o;
    define(fs, o);
    EXPECT_EQ(fs.Parse({h}), FlagSet::Outcome::kHelp);
    EXPECT_EQ(err.str(),
              "Usage of prog:\n"
              "  -file string\n    \tring file path\n"
              "  -format string\n    \toutput format: text | csv (default \"text\")\n"
              "  -summary\n    \tsummary only\n"
              "  -tail int\n    \tlast N records\n");
  }
  // Covers what define does not: a one-letter bool whose help stays on the same line, a line break
  // inside the help text, and non-zero defaults. The flags are registered as n, then b, so the
  // result also proves the sorting.
  std::ostringstream err;
  FlagSet fs("prog", err);
  int64_t n = 0;
  bool b = false;
  fs.Int("n", &n, 5, "count");
  fs.Bool("b", &b, true, "two\nlines");
  EXPECT_EQ(fs.Defaults(), "  -b\ttwo\n    \tlines (default true)\n  -n int\n    \tcount (default 5)\n");
}

TEST(FlagSet, VersionPrintsAndEndsParsing) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome want;
    std::string out;
  };
  // An explicit false prints nothing and parsing succeeds. An unknown flag after -version gives
  // kError with no version text, because the version is printed after the loop.
  const Case cases[] = {
      {{"-version"}, FlagSet::Outcome::kHelp, "prog 1.2.3\n"},
      {{"-file", "x", "--version"}, FlagSet::Outcome::kHelp, "prog 1.2.3\n"},
      {{"-version=false"}, FlagSet::Outcome::kOk, ""},
      {{"-version", "-nope"}, FlagSet::Outcome::kError, ""},
      {{}, FlagSet::Outcome::kOk, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream out;
    std::ostringstream err;
    FlagSet fs("prog", err);
    Opts o;
    define(fs, o);
    fs.Version("prog 1.2.3", out);
    EXPECT_EQ(fs.Parse(c.args), c.want);
    EXPECT_EQ(out.str(), c.out);
  }
}

}  // namespace
}  // namespace lumo

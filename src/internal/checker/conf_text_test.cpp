/*
 * Feeds small texts to the line-based readers and compares the exact results. The section reader
 * is driven from a table whose texts go both through a file on a fake host and straight from
 * memory, so the two entry points cannot drift apart. A separate test covers the read failure,
 * which only the file variant can report. The key=value reader takes its text from memory, and one
 * input packs its edge cases together.
 */
#include "internal/checker/conf_text.h"

#include <gtest/gtest.h>

#include "internal/checker/checker_test_support.h"

namespace lumo::checker {
namespace {

TEST(GetConfSectionValue, ReadsByLinesWithItsQuirks) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Each text is looked up as parser.level. In "every quote at both ends" the value is "'all'""
  // with one double quote too many, which YAML would refuse, so the lenient rule strips every
  // quote and leaves all. A missing key, an empty value and a flow-style section give the same "",
  // so a caller cannot tell them apart.
  const Case cases[] = {
      {"plain", "parser:\n  level: all\n", "all"},
      {"double quotes", "parser:\n  level: \"all\"\n", "all"},
      {"single quotes", "parser:\n  level: 'all'\n", "all"},
      {"every quote at both ends", "parser:\n  level: \"'all'\"\"\n", "all"},
      {"trailing comment dropped", "parser:\n  level: all # or default\n", "all"},
      {"comment after a quoted value", "parser:\n  level: \"all\"   # quoted\n", "all"},
      {"comment after a tab", "parser:\n  level: all\t# or default\n", "all"},
      {"only a comment", "parser:\n  level: # none yet\n", ""},
      {"hash inside a plain value stays", "parser:\n  level: a#b\n", "a#b"},
      {"hash inside quotes stays", "parser:\n  level: 'a # b' # c\n", "a # b"},
      {"doubled single quote", "parser:\n  level: 'it''s'\n", "it's"},
      {"escaped double quote", "parser:\n  level: \"say \\\"hi\\\"\"\n", "say \"hi\""},
      {"unclosed quote read leniently", "parser:\n  level: \"all\n", "all"},
      {"tab indentation", "parser:\n\tlevel: all\n", "all"},
      {"carriage returns", "parser:\r\n  level: all\r\n", "all"},
      {"deeper indentation matches", "parser:\n  sub:\n      level: deep\n", "deep"},
      {"first match wins", "parser:\n  level: a\n    level: b\n", "a"},
      {"longer key with the same start", "parser:\n  level_x: 1\n  level: all\n", "all"},
      {"indented header", "  parser:\n  level: all\n", "all"},
      {"top-level line without colon at end does not close", "parser:\nfoo: bar\n  level: all\n", "all"},
      {"comment at column 0 does not close", "parser:\n#old:\n  level: all\n", "all"},
      {"next section closes", "parser:\n  x: 1\nglobal:\n  level: all\n", ""},
      {"unindented key does not match", "parser:\nlevel: all\n", ""},
      {"missing section", "global:\n  level: all\n", ""},
      {"missing key", "parser:\n  output_dir: /x\n", ""},
      {"empty value", "parser:\n  level:\n", ""},
      {"empty value in quotes", "parser:\n  level: \"\"\n", ""},
      {"flow style reads as empty", "parser: {level: all}\n", ""},
      {"section name is a prefix of another", "parser_x:\n  level: no\nparser:\n  level: yes\n", "yes"},
      {"empty file", "", ""},
  };
  checker::testing::FakeHost host;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one file name, so each write has to replace the text of the case before it.
    std::string path = host.WriteFile("conf.yaml", c.text);
    auto got = getConfSectionValue(path, "parser", "level");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(getConfSectionValueFromText(c.text, "parser", "level"), c.want);
  }
}

TEST(GetConfSectionValue, UnreadableFileIsAnError) {
  checker::testing::FakeHost host;
  auto got = getConfSectionValue(host.Path("missing.yaml"), "parser", "level");
  ASSERT_FALSE(got.has_value());
  // The whole message is compared, so the prefix and the wording of the underlying open error are
  // both fixed here.
  EXPECT_EQ(got.error().message(),
            "读取配置文件失败: open " + host.Path("missing.yaml") + ": no such file or directory");
}

TEST(ParseKeyValueLines, KeysAndValuesTrimmedLaterWins) {
  auto got = parseKeyValueLines(
      "[Service]\n"
      "# comment=ignored? no: comments get no special treatment\n"
      "  CPUQuota = 50%  \n"
      "Environment=A=B\n"
      "no separator here\n"
      "\n"
      "=empty key\n"
      "MemoryMax=1G\n"
      "MemoryMax=512M\r\n");
  // The split is at the first '=', so Environment keeps A=B as its value, and a line starting with
  // '=' is stored under the empty key. The last MemoryMax line also shows that the carriage return
  // is trimmed.
  std::map<std::string, std::string> want{
      {"# comment", "ignored? no: comments get no special treatment"},
      {"CPUQuota", "50%"},
      {"Environment", "A=B"},
      {"", "empty key"},
      {"MemoryMax", "512M"},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(parseKeyValueLines("").empty());
}

}  // namespace
}  // namespace lumo::checker

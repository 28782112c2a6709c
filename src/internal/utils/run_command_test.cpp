#include "internal/utils/run_command.h"

#include <gtest/gtest.h>

namespace lumo {
namespace {

TEST(RunCommand, CapturesOutputAndStatusWithoutShell) {
  auto r = RunCommand({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->exitStatus, 3);

  auto merged = RunCommand({"sh", "-c", "echo out; echo err >&2"}, {.mergeStderr = true});
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->out, "out\nerr\n");

  // Arguments reach the program as they are: no shell expands them.
  auto literal = RunCommand({"echo", "$HOME;", "`id`"});
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(literal->out, "$HOME; `id`\n");
}

TEST(RunCommand, MissingProgramAndTimeout) {
  auto r = RunCommand({"lumo-no-such-program"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "exec: \"lumo-no-such-program\": executable file not found in $PATH");

  auto slow = RunCommand({"sleep", "10"}, {.timeout = std::chrono::milliseconds(50)});
  EXPECT_FALSE(slow.has_value());
}

}  // namespace
}  // namespace lumo

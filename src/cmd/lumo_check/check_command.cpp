/*
 * Turns a command line into one checker run: options are parsed, the scope is validated, the skip
 * list is split, and the result is printed and mapped to an exit status. Bad options and a bad
 * scope return before any check starts. Both output streams come from the caller, so the whole
 * command can run inside a test.
 */
#include "cmd/lumo_check/check_command.h"

#include <ostream>

#include <fmt/format.h>

#include "internal/utils/flags.h"
#include "internal/utils/format.h"
#include "internal/utils/version.h"

namespace lumo::checkcmd {
namespace {

constexpr const char* kUsageHead = "lumo_check - LUMO 系统自检工具\n\n用法:\n  lumo_check [选项]\n\n选项:\n";
constexpr const char* kUsageTail =
    "\n检查范围说明:\n"
    "  all    - 检查所有项（默认）\n"
    "  module - 检查内核模块状态（lsmod、sysctl 参数、端口配置、debugfs status 文件、debugfs status 65 个 "
    "key）\n"
    "  agent  - 检查 agent 服务状态（service、result 文件、资源限制）\n"
    "  config - 检查配置文件（存在性、格式、资源限制配置）\n"
    "\n退出码:\n"
    "  0  - 所有检查通过\n"
    "  1  - 存在检查失败项（详见输出）\n"
    "  2  - 参数错误\n";

}  // namespace

// For " result , ,kelp," the pieces are " result ", " ", "kelp" and "", which leaves result and
// kelp.
std::vector<std::string> parseSkipList(const std::string& value) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    std::string piece(TrimSpace(std::string_view(value).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (!piece.empty()) {
      out.push_back(std::move(piece));
    }
    if (comma == std::string::npos) {
      return out;
    }
    // After a trailing comma start equals value.size(). substr still accepts that position and
    // yields an empty piece, which is dropped before the loop returns.
    start = comma + 1;
  }
}

void printResult(const models::CheckResult& result, std::ostream& out) {
  out << fmt::format("=== LUMO 自检报告 [scope={}] ===\n\n", result.Scope);
  for (const auto& item : result.Items) {
    if (item.ErrCode != models::ErrCodeOK) {
      out << fmt::format("  [FAIL] {:<40} [errcode={}] {}\n", item.Name, item.ErrCode, item.Message);
    } else {
      out << fmt::format("  [OK]   {:<40} {}\n", item.Name, item.Message);
    }
  }
  // The passed count is a difference of unsigned sizes, so Errors must never hold more entries
  // than Items.
  out << fmt::format("\n=== 汇总: 共 {} 项，通过 {} 项，失败 {} 项 ===\n", result.Items.size(),
                     result.Items.size() - result.Errors.size(), result.Errors.size());
  if (result.HasError()) {
    out << "\n失败项详情:\n";
    for (const auto& item : result.Errors) {
      out << fmt::format("  - [errcode={}] {}: {}\n", item.ErrCode, item.Name, item.Message);
    }
  }
}

int RunCheckCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                    checker::Options opts) {
  std::string scope;
  std::string confFile;
  std::string skip;
  FlagSet flags("lumo_check", err);
  flags.String("scope", &scope, "all", "检查范围: all|module|agent|config");
  flags.String("conf", &confFile, checker::DefaultConfFile, "配置文件路径");
  flags.String("skip", &skip, "",
               "跳过指定检查项（逗号分隔，支持前缀匹配，如 result 可跳过所有 agent.result.* 项）");
  flags.Version(std::string("lumo_check ") + Version, out);
  flags.SetUsage([&] { err << kUsageHead << flags.Defaults() << kUsageTail; });
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::kHelp:
      return ExitOK;
    case FlagSet::Outcome::kError:
      return ExitUsage;
    case FlagSet::Outcome::kOk:
      break;
  }

  // The typed spelling stays in scope for the error message, while the lowered copy is compared
  // and passed on: MODULE runs as module, and Foo is reported as Foo.
  std::string lowered = scope;
  for (auto& c : lowered) {
    // tolower needs a value that fits unsigned char; where char is signed, a byte of a UTF-8
    // character would otherwise arrive as a negative number.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (lowered != "all" && lowered != "module" && lowered != "agent" && lowered != "config") {
    err << fmt::format("错误: 无效的 scope '{}'，支持: all|module|agent|config\n", scope);
    return ExitUsage;
  }

  // The notice is written during RunCheck to the same stream as the report, so it comes out ahead
  // of the header.
  opts.noticeOut = &out;
  models::CheckResult result = checker::RunCheck(lowered, confFile, parseSkipList(skip), opts);
  printResult(result, out);
  out.flush();
  return result.HasError() ? ExitCheckFailed : ExitOK;
}

}  // namespace lumo::checkcmd

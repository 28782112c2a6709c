// The lumo_check program: runs the self-check once, prints every item and a summary, and
// tells the outcome through its exit status (0 all passed, 1 some item failed, 2 bad usage).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "internal/checker/checker.h"
#include "internal/models/check_result.h"

namespace lumo::checkcmd {

inline constexpr int ExitOK = 0;
inline constexpr int ExitCheckFailed = 1;
inline constexpr int ExitUsage = 2;

// Runs the program on args (without the program name). The report and the default-path
// notice go to out; usage and option errors to err. opts says where the checks look
// (tests point it at a fixture tree; its noticeOut is replaced by out).
int RunCheckCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                    checker::Options opts = {});

// The -skip value split at commas, pieces trimmed, empty pieces dropped.
std::vector<std::string> parseSkipList(const std::string& value);

// The report: header, one line per item (names padded to 40 characters, never cut), the
// summary and, when something failed, the details of every failed item.
void printResult(const models::CheckResult& result, std::ostream& out);

}  // namespace lumo::checkcmd

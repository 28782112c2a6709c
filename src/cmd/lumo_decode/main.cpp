// lumo_decode: prints the agent's slow-record ring file as text, CSV or a header summary.
#include <signal.h>
#include <stdlib.h>

#include <iostream>
#include <string>
#include <vector>

#include "cmd/lumo_decode/decode.h"

int main(int argc, char** argv) {
  // A reader that goes away (a pager quit early, a closed pipe) must come back as a write
  // error that ends the output quietly, not as a signal that kills the process.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  lumo::decode::DecodeEnv env;
  env.err = &std::cerr;
  env.getenv = [](const char* name) -> const char* { return getenv(name); };
  return lumo::decode::RunDecode(args, env);
}

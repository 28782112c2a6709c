// lumo_check: the installation self-check tool.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/lumo_check/check_command.h"

int main(int argc, char** argv) {
  // argv[0], the program name, is left out, and the command's return value becomes the exit
  // status.
  return lumo::checkcmd::RunCheckCommand(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                         std::cerr);
}

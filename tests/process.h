// Runs a program to its end and collects what it wrote, for end-to-end tests.
#pragma once

#include <string>
#include <vector>

namespace zq::testing {

struct Finished {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs `argv` with exactly the environment `env` ("NAME=value" entries).
Finished runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env);

}  // namespace zq::testing

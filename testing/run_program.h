// Running a program for a test and taking what it wrote to standard error.
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct ProgramRun {
  int status = -1;  // the exit status, or -1 when it did not exit normally
  std::string log;  // standard error
};

// Runs `path` with `args`, adding the NAME=VALUE entries of `env` to its environment.
ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {});

}  // namespace test_support

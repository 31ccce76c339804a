// Running a program for a test and taking what it wrote to standard error.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace test_support {

struct ProgramRun {
  int status = -1;  // the exit status, or -1 when it did not exit normally
  std::string log;  // standard error
  int signal = 0;   // the signal that ended it, if one did
};

// Runs `path` with `args`, adding the NAME=VALUE entries of `env` to its environment. When
// on_line is given, it sees each line of standard error as it arrives (without its line feed).
ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {},
                      const std::function<void(const std::string&)>& on_line = nullptr);

// RunProgram, killing the program (SIGKILL) once kill_after returns true for a line it wrote.
ProgramRun RunProgramUntil(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env,
                           const std::function<bool(const std::string&)>& kill_after);

// RunProgram, handing the program's process id to on_start as soon as it has been forked, so that
// another thread can signal it while it runs. The id stays the program's until this returns (the
// program is reaped last).
ProgramRun RunProgramWithPid(const std::string& path, const std::vector<std::string>& args,
                             const std::vector<std::string>& env,
                             const std::function<void(int pid)>& on_start,
                             const std::function<void(const std::string&)>& on_line = nullptr);

}  // namespace test_support

/*
 * Forks and executes a program with its standard error on a pipe, collects that output and reports
 * how the program ended. The three public functions all go through Run and differ in the callbacks
 * they hand it. Run reads until the pipe closes and only then reaps the child.
 */
#include "testing/run_program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace test_support {
namespace {

// Runs the program, telling on_start its process id once forked; on_line sees each line of
// standard error, and the program is killed (SIGKILL) when it returns true.
ProgramRun Run(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const std::function<void(int)>& on_start,
               const std::function<bool(const std::string&)>& on_line) {
  ProgramRun r;
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the executed program; the copy dup2 makes on standard
  // error does not inherit the flag and stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  std::vector<std::string> owned_env = env;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    // putenv keeps the pointer it is given, so the strings must live until execv; owned_env also
    // provides the writable copy it needs.
    for (auto& e : owned_env) putenv(e.data());
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and buffers copied from the
    // parent.
    _exit(127);
  }
  // Without this the parent would hold a write end itself, and read would never report the end.
  close(fds[1]);
  if (pid > 0 && on_start) on_start(pid);
  char buf[65536];
  ssize_t n;
  size_t seen = 0;  // bytes of the log already handed to on_line
  while ((n = read(fds[0], buf, sizeof buf)) > 0) {
    r.log.append(buf, static_cast<size_t>(n));
    // seen moves past each line feed, so a line split across two reads is handed over once, when
    // complete.
    for (size_t eol; on_line && (eol = r.log.find('\n', seen)) != std::string::npos; seen = eol + 1) {
      if (on_line(r.log.substr(seen, eol - seen))) kill(pid, SIGKILL);
    }
  }
  close(fds[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
  return r;
}

}  // namespace

ProgramRun RunProgramUntil(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env,
                           const std::function<bool(const std::string&)>& on_line) {
  return Run(path, args, env, nullptr, on_line);
}

ProgramRun RunProgramWithPid(const std::string& path, const std::vector<std::string>& args,
                             const std::vector<std::string>& env,
                             const std::function<void(int pid)>& on_start,
                             const std::function<void(const std::string&)>& on_line) {
  // Left empty without on_line, so Run skips splitting lines; otherwise the wrapper returns false
  // and never triggers the kill.
  std::function<bool(const std::string&)> see;
  if (on_line) {
    see = [&](const std::string& line) {
      on_line(line);
      return false;
    };
  }
  return Run(path, args, env, on_start, see);
}

ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& env,
                      const std::function<void(const std::string&)>& on_line) {
  return RunProgramWithPid(path, args, env, nullptr, on_line);
}

}  // namespace test_support

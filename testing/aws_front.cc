/*
 * Starts the Python script as a child process and talks to it over plain HTTP on 127.0.0.1. The
 * constructor forks, executes the script and polls for its ports file; the ports read from it make
 * up the URLs, and only then does ok_ become true. Stats, Reset and AddCredentials use the control
 * port and give up at once when ok_ is false. Count is a fresh Stats call read by CountIn, which
 * needs no process and follows the dotted path with Walk. The destructor ends the child if it has
 * not been reaped already.
 */
#include "testing/aws_front.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "d2ad/json.h"
#include "d2ad/json_reader.h"
#include "platform/http.h"

#ifndef THREADLINK_PYTHON3
#define THREADLINK_PYTHON3 "/usr/bin/python3"
#endif

namespace test_support {
namespace {

// A file that cannot be opened gives an empty string, so error texts built from it simply end
// early.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The ports of the ports file's object {"front": P, ...}; false when it cannot be read.
bool ReadPorts(const std::string& text, int* front, int* control, int* container, int* imds,
               int* sts) {
  d2ad::JsonReader r(text);
  if (r.Peek() != '{') return false;
  r.ReadObject([&](std::string_view key) {
    int* into = key == "front"       ? front
                : key == "control"   ? control
                : key == "container" ? container
                : key == "imds"      ? imds
                : key == "sts"       ? sts
                                     : nullptr;
    if (into == nullptr) return false;
    int64_t v = 0;
    r.ReadInt64(&v, "port");
    *into = static_cast<int>(v);
    return true;
  });
  // The ports start at 0, so a member that is absent fails here just as malformed text does. The
  // constructor does not try again after a false, so the ports file has to appear whole.
  return r.Finish().ok() && *front > 0 && *control > 0 && *container > 0 && *imds > 0 &&
         *sts > 0;
}

// Keeps "not there, so 0" (kMissing) apart from "no such number" (kOther); CountIn turns the
// second into no value.
enum class Found { kNumber, kMissing, kOther };

// The member at segs[i..] of the value that r is at.
Found Walk(d2ad::JsonReader& r, const std::vector<std::string>& segs, size_t i, int64_t* out) {
  // Each branch reads or skips the value that r is at, because CountIn calls Finish on the same
  // reader afterwards. For "refused_by_reason.body hash" the first call enters the table and the
  // second, with i = 1 of 2, finds no such key: kMissing. A misspelt "chekced" is missing at i =
  // 0: kOther.
  const char c = r.Peek();
  if (i == segs.size()) {
    if (c == '-' || (c >= '0' && c <= '9')) {
      r.ReadInt64(out, "stat");
      return r.failed() ? Found::kOther : Found::kNumber;
    }
    r.Skip();
    return Found::kOther;
  }
  if (c != '{') {
    r.Skip();
    return Found::kOther;
  }
  // Not there: a count of a nested table never counted (a reason never seen) is 0; a member
  // missing at the top or on the way down is a path that names nothing.
  Found found = i > 0 && i + 1 == segs.size() ? Found::kMissing : Found::kOther;
  r.ReadObject([&](std::string_view key) {
    if (key != segs[i]) return false;
    found = Walk(r, segs, i + 1, out);
    return true;
  });
  return found;
}

// Replaces the proxy and authorization that Options starts with, so the calls to the control port
// depend on neither. The timeouts keep a hung script from blocking a test for good.
platform::http::Options LoopbackOptions() {
  platform::http::Options o;
  o.proxy = platform::http::ProxyConfig();
  o.authorization.clear();
  o.connect_timeout = std::chrono::milliseconds(5000);
  o.stall_timeout = std::chrono::milliseconds(10000);
  return o;
}

}  // namespace

std::string AwsFront::ScriptPath() { return THREADLINK_SOURCE_DIR "/testing/aws_front.py"; }

AwsFront::AwsFront(const std::vector<std::string>& args, int start_within_ms) {
  if (dir_.path().empty()) {
    error_ = "cannot make a scratch directory";
    return;
  }
  const std::string ports_file = dir_.path() + "/ports.json";
  const std::string log_file = dir_.path() + "/stderr.log";
  std::vector<std::string> argv_text = {THREADLINK_PYTHON3, ScriptPath()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  argv_text.push_back("--ports-file");
  argv_text.push_back(ports_file);
  // These pointers lead into argv_text, which must not change until execv. Both are built before
  // fork, so the child has no memory to allocate.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    const int log = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log >= 0) {
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
    }
    // None of the test's sockets and files is kept open by the script.
    const long max_fd = sysconf(_SC_OPEN_MAX);
    // With a limit of 1024 this closes 3 to 1023; with no limit, or one of 65536 or more, it stops
    // at 65535. The log's own descriptor goes too, but its copies at 1 and 2 stay.
    for (int fd = 3; fd < (max_fd > 0 && max_fd < 65536 ? max_fd : 65536); ++fd) close(fd);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output copied from
    // the test process; the parent sees the end through waitpid below.
    _exit(127);
  }
  if (pid_ < 0) {
    error_ = "cannot fork";
    return;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(start_within_ms);
  while (true) {
    if (access(ports_file.c_str(), F_OK) == 0) {
      if (ReadPorts(ReadFile(ports_file), &front_, &control_, &container_, &imds_, &sts_)) {
        ok_ = true;
        return;
      }
      error_ = "cannot read the ports file: " + ReadFile(ports_file);
      break;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child, so its number may be used again by another process; -1 keeps
      // the destructor from signalling it. After a timeout pid_ stays, and the destructor kills
      // the script.
      pid_ = -1;
      error_ = "aws_front.py ended before it listened";
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      error_ = "aws_front.py did not listen within " + std::to_string(start_within_ms) + " ms";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ += "; it wrote: " + ReadFile(log_file);
  // ReadPorts may have stored some ports before it failed.
  front_ = control_ = container_ = imds_ = sts_ = 0;
}

AwsFront::~AwsFront() {
  // pid_ is -1 when nothing was started, fork failed or the child is already reaped. The test
  // matters: kill with -1 would signal every process this user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string AwsFront::url() const { return "http://127.0.0.1:" + std::to_string(front_); }
std::string AwsFront::container_uri() const {
  return "http://127.0.0.1:" + std::to_string(container_) + "/creds";
}
std::string AwsFront::imds_url() const { return "http://127.0.0.1:" + std::to_string(imds_); }
std::string AwsFront::sts_url() const { return "http://127.0.0.1:" + std::to_string(sts_); }

std::string AwsFront::Stats() const {
  if (!ok_) return "";
  auto client = platform::http::NewPlainClient(LoopbackOptions());
  auto r = client->Do({"GET",
                       "http://127.0.0.1:" + std::to_string(control_) + "/__front/stats",
                       {},
                       false,
                       {}});
  if (!r.ok() || r->status != 200) return "";
  return r->body;
}

std::optional<int64_t> AwsFront::CountIn(std::string_view stats, std::string_view path) {
  if (stats.empty() || path.empty()) return std::nullopt;
  std::vector<std::string> segs;
  for (size_t from = 0;;) {
    const size_t dot = path.find('.', from);
    // "refused_by_reason.clock skew" becomes two segments, the last running to the end of the
    // path. A member whose own name holds a dot cannot be reached.
    segs.emplace_back(path.substr(from, dot == std::string_view::npos ? dot : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  d2ad::JsonReader r(stats);
  int64_t value = 0;
  const Found found = Walk(r, segs, 0, &value);
  // Checked before the result, so a text cut short gives nothing even if the number was already
  // read.
  if (!r.Finish().ok()) return std::nullopt;
  if (found == Found::kNumber) return value;
  if (found == Found::kMissing) return 0;
  return std::nullopt;
}

std::optional<int64_t> AwsFront::Count(std::string_view path) const {
  // Fetches the stats anew each time; to compare several counts of one moment, call Stats once and
  // use CountIn.
  return CountIn(Stats(), path);
}

bool AwsFront::Reset() const {
  if (!ok_) return false;
  auto client = platform::http::NewPlainClient(LoopbackOptions());
  auto r = client->Do({"POST",
                       "http://127.0.0.1:" + std::to_string(control_) + "/__front/reset",
                       {},
                       true,
                       {}});
  return r.ok() && r->status == 200;
}

bool AwsFront::AddCredentials(const std::string& access_key, const std::string& secret_key,
                              const std::string& session_token,
                              const std::string& expiration) const {
  if (!ok_) return false;
  std::string body = "{\"AccessKeyId\":";
  d2ad::AppendJSONString(&body, access_key);
  body += ",\"SecretAccessKey\":";
  d2ad::AppendJSONString(&body, secret_key);
  // An empty token or expiration is left out of the object, not sent as an empty string.
  if (!session_token.empty()) {
    body += ",\"Token\":";
    d2ad::AppendJSONString(&body, session_token);
  }
  if (!expiration.empty()) {
    body += ",\"Expiration\":";
    d2ad::AppendJSONString(&body, expiration);
  }
  body += "}";
  auto client = platform::http::NewPlainClient(LoopbackOptions());
  auto r = client->Do({"POST",
                       "http://127.0.0.1:" + std::to_string(control_) + "/__front/credentials",
                       body,
                       true,
                       {{"Content-Type", "application/json"}}});
  return r.ok() && r->status == 200;
}

std::vector<std::string> BareAwsEnvironment(const std::string& home,
                                            const std::vector<std::string>& more) {
  std::vector<std::string> env = {
      "HOME=" + home, "AWS_ACCESS_KEY_ID=", "AWS_SECRET_ACCESS_KEY=", "AWS_SESSION_TOKEN=",
      "AWS_PROFILE=", "AWS_WEB_IDENTITY_TOKEN_FILE=", "AWS_ROLE_ARN=",
      "AWS_CONTAINER_CREDENTIALS_FULL_URI=", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI=",
      "AWS_CONTAINER_AUTHORIZATION_TOKEN=", "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE=",
      "AWS_EC2_METADATA_DISABLED=true", "AWS_EC2_METADATA_SERVICE_ENDPOINT=", "AWS_REGION=",
      "AWS_DEFAULT_REGION=", "AWS_ENDPOINT_URL=", "AWS_ENDPOINT_URL_STS=",
      "AWS_SHARED_CREDENTIALS_FILE=" + home + "/no-credentials",
      "AWS_CONFIG_FILE=" + home + "/no-config", "THREADLINK_AUTHORIZATION="};
  // Nothing is merged: a name that `more` repeats is in the list twice, the caller's entry last.
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

}  // namespace test_support

// The tool's own cost, without a server's: threadlink runs against a loopback server that
// replays prepared answers at once (pages of a generated archive; bulk answers with no failed
// entry). Prints wall time, CPU time per message, peak memory against the _source bytes, and
// with --callgrind the instructions per message.
//
//   own_cost THREADLINK MESSAGES [STEP] [--callgrind]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "d2ad/json.h"
#include "testing/archive.h"
#include "testing/fake_index.h"
#include "testing/http_server.h"

namespace {

using test_support::Reply;

struct Measured {
  double wall = 0, cpu = 0, user = 0, sys = 0;
  long peak_kb = 0;
  int status = -1;
};

// Runs argv under GNU time, which forks it from its own small image, so that the peak memory is
// the program's alone (not this process's, which a fork would copy).
Measured RunChild(const std::vector<std::string>& argv) {
  const std::string out =
      (std::filesystem::temp_directory_path() / ("own_cost.time." + std::to_string(getpid()))).string();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDERR_FILENO);
    std::vector<std::string> full{"/usr/bin/time", "-f", "%e %U %S %M %x", "-o", out};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> a;
    for (const auto& s : full) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  Measured m;
  FILE* f = std::fopen(out.c_str(), "r");
  if (f != nullptr) {
    if (std::fscanf(f, "%lf %lf %lf %ld %d", &m.wall, &m.user, &m.sys, &m.peak_kb, &m.status) != 5)
      m.status = -1;
    std::fclose(f);
  }
  std::remove(out.c_str());
  m.cpu = m.user + m.sys;
  return m;
}

// The pages of the scrolled search over the generated archive, made on a thread of their own
// while fewer than kAhead wait; after the last page, empty ones.
class PageMaker {
 public:
  static constexpr size_t kAhead = 3;

  PageMaker(size_t n, size_t step) : thread_([this, n, step] { Make(n, step); }) {}
  ~PageMaker() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  std::string Next() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !ready_.empty() || done_; });
    if (ready_.empty()) return test_support::SearchAnswer({}, "c2Nyb2xsLTE=");
    std::string page = std::move(ready_.front());
    ready_.pop_front();
    cv_.notify_all();
    return page;
  }
  // The _source bytes of the pages made so far.
  size_t source_bytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return source_bytes_;
  }

 private:
  void Make(size_t n, size_t step) {
    test_support::ArchiveGenerator gen(7);
    std::vector<test_support::StoredDoc> hits;
    for (size_t from = 0; from < n; from += step) {
      hits.clear();
      size_t bytes = 0;
      for (size_t i = from; i < std::min(n, from + step); ++i) {
        const d2ad::ESDoc d = gen.Next();
        hits.push_back({d.MsgID, d2ad::ToJSON(d)});
        bytes += hits.back().source.size();
      }
      std::string page = test_support::SearchAnswer(hits, "c2Nyb2xsLTE=", static_cast<int64_t>(n));
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stop_ || ready_.size() < kAhead; });
      if (stop_) return;
      ready_.push_back(std::move(page));
      source_bytes_ += bytes;
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> ready_;
  size_t source_bytes_ = 0;
  bool done_ = false, stop_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: own_cost THREADLINK MESSAGES [STEP] [--callgrind]\n");
    return 2;
  }
  const std::string tool = argv[1];
  const size_t n = std::strtoull(argv[2], nullptr, 10);
  const size_t step = argc > 3 && argv[3][0] != '-' ? std::strtoull(argv[3], nullptr, 10) : 100;
  bool callgrind = false;
  for (int i = 3; i < argc; ++i) callgrind |= std::strcmp(argv[i], "--callgrind") == 0;

  // The answers are made from the generator while the tool runs, a few pages ahead of its
  // requests, so that each is ready when asked for and no size of archive is held here.
  const std::string stats =
      "{\"indices\":{\"dide\":{\"primaries\":{\"docs\":{\"count\":" + std::to_string(n) + "}}}}}";
  std::unique_ptr<PageMaker> pages;
  size_t source_bytes = 0;
  test_support::HttpServer server([&](const test_support::RecordedRequest& req) {
    if (req.method == "GET") return Reply{200, stats};
    if (req.target.ends_with("/_search?scroll=5m")) {
      pages = std::make_unique<PageMaker>(n, step);
    }
    if (req.target.find("_search") != std::string::npos) return Reply{200, pages->Next()};
    return Reply{200, test_support::BulkSuccess(req.body)};
  });

  const std::string url = server.url();
  Measured m = RunChild({tool, "-es", url, "-step", std::to_string(step)});
  source_bytes = pages ? pages->source_bytes() : 0;
  std::printf("messages %zu, step %zu, _source bytes %zu (%.0f per message)\n", n, step,
              source_bytes, static_cast<double>(source_bytes) / static_cast<double>(n));
  std::printf("exit %d, wall %.3f s, cpu %.3f s (user %.3f, system %.3f) = %.2f us per message\n",
              m.status, m.wall, m.cpu, m.user, m.sys, m.cpu * 1e6 / static_cast<double>(n));
  std::printf("peak memory %.1f MB = %.2f x the _source bytes (%.0f bytes per message)\n",
              static_cast<double>(m.peak_kb) / 1024.0,
              static_cast<double>(m.peak_kb) * 1024.0 / static_cast<double>(source_bytes),
              static_cast<double>(m.peak_kb) * 1024.0 / static_cast<double>(n));
  if (callgrind) {
    // THREADLINK_CALLGRIND_OUT names a file to keep the profile in, for callgrind_annotate.
    const char* keep = std::getenv("THREADLINK_CALLGRIND_OUT");
    const std::string out =
        keep != nullptr ? std::string(keep)
                        : (std::filesystem::temp_directory_path() /
                           ("own_cost.callgrind." + std::to_string(getpid())))
                              .string();
    Measured c = RunChild({"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, tool,
                           "-es", url, "-step", std::to_string(step)});
    std::ifstream f(out);
    std::string line;
    unsigned long long ir = 0;
    while (std::getline(f, line)) {
      if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0)
        ir = std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
    if (keep == nullptr) std::remove(out.c_str());
    std::printf("callgrind: exit %d, %llu instructions = %.0f per message\n", c.status, ir,
                static_cast<double>(ir) / static_cast<double>(n));
  }
  return m.status == 0 ? 0 : 1;
}

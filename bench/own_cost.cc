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

  // The archive and every page answer, prepared before the clock starts.
  auto docs = test_support::GenerateArchive(n, 7);
  std::vector<test_support::StoredDoc> stored;
  size_t source_bytes = 0;
  for (const auto& d : docs) {
    stored.push_back({d.MsgID, d2ad::ToJSON(d)});
    source_bytes += stored.back().source.size();
  }
  std::vector<std::string> pages;
  for (size_t from = 0; from < n; from += step) {
    std::vector<test_support::StoredDoc> hits(
        stored.begin() + static_cast<long>(from),
        stored.begin() + static_cast<long>(std::min(n, from + step)));
    pages.push_back(test_support::SearchAnswer(hits, "c2Nyb2xsLTE=", static_cast<int64_t>(n)));
  }
  stored.clear();
  docs.clear();
  const std::string stats =
      "{\"indices\":{\"dide\":{\"primaries\":{\"docs\":{\"count\":" + std::to_string(n) + "}}}}}";
  size_t next_page = 0;
  test_support::HttpServer server([&](const test_support::RecordedRequest& req) {
    if (req.method == "GET") return Reply{200, stats};
    if (req.target.ends_with("/_search?scroll=5m")) next_page = 0;
    if (req.target.find("_search") != std::string::npos) {
      return next_page < pages.size() ? Reply{200, pages[next_page++]}
                                      : Reply{200, test_support::SearchAnswer({}, "c2Nyb2xsLTE=")};
    }
    return Reply{200, test_support::BulkSuccess(req.body)};
  });

  const std::string url = server.url();
  Measured m = RunChild({tool, "-es", url, "-step", std::to_string(step)});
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

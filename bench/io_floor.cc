// The I/O floor: the requests threadlink makes, sent by a client that does no work of its own.
//
//   io_floor record URL INDEX STEP DIR   runs threadlink's collection pass and renders its bulk
//                                        bodies into DIR (nothing is sent to the bulk endpoint)
//   io_floor replay URL INDEX STEP DIR [WORKERS]
//                                        the timed part: the count, the same scroll requests
//                                        (answers read and dropped) and the recorded bodies; with
//                                        WORKERS above 1, as many sliced scrolls at once, each read
//                                        to its empty page, then the bodies over as many
//                                        connections
//   io_floor replay-lean URL INDEX STEP DIR [WORKERS]
//                                        the same with the lean search of -changes-only -lean-read
//                                        (each hit's id, parent and topic alone)
#include <fcntl.h>

#include <atomic>
#include <thread>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "elastic/conf.h"
#include "platform/http.h"
#include "writeback/write_back.h"
#include "threads/container.h"
#include "filing/collect.h"
#include "testing/fake_index.h"

namespace {

namespace http = platform::http;
using platform::Result;
using platform::Status;

// Takes the bulk bodies instead of sending them, without their version guards: a replay comes
// after other runs have written the documents, and a stale guard would have the server refuse
// each entry (cheaply) instead of writing it.
class Recorder : public http::Client {
 public:
  explicit Recorder(std::string dir) : dir_(std::move(dir)) {}
  Result<http::Response> Do(const http::Request& req) override {
    static const std::regex guard(R"(, "if_seq_no": \d+, "if_primary_term": \d+)");
    std::ofstream(dir_ + "/bulk-" + std::to_string(n_++) + ".ndjson", std::ios::binary)
        << std::regex_replace(std::string(req.body), guard, "");
    return http::Response{200, test_support::BulkSuccess(req.body), {}};
  }
  Status Stream(const http::Request&, const std::function<Status(http::BodyStream&)>&) override {
    return Status::Error("not used");
  }

 private:
  std::string dir_;
  int n_ = 0;
};

std::string ScrollIdOf(const std::string& body) {
  const std::string key = "\"_scroll_id\":\"";
  size_t at = body.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return body.substr(at, body.find('"', at) - at);
}

// Sends recorded body n; false when there is none or it failed.
bool SendBody(http::Client& c, const std::string& url, const std::string& dir, int n, bool* none) {
  // Each recorded body is sent straight from the page cache (mapped, not read and copied), so
  // that the floor spends next to nothing between its requests.
  const std::string path = dir + "/bulk-" + std::to_string(n) + ".ndjson";
  const int fd = open(path.c_str(), O_RDONLY);
  *none = fd < 0;
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0) : nullptr;
  close(fd);
  if (map == MAP_FAILED) return false;
  const std::string_view body(static_cast<const char*>(map), size);
  const bool sent = c.Do({"POST", url + "/_bulk", body, true, {{"Content-Type", "application/json"}}}).ok();
  if (map != nullptr) munmap(map, size);
  return sent;
}

int Replay(const std::string& url, const std::string& index, int64_t step, const std::string& dir,
           int workers, bool lean) {
  http::Client& c = http::Default();
  threadlink::Conf conf;
  conf.ES = {url, index, "post"};
  conf.ES.Dialect = d2ad::ProbeEngine(*conf.client, url);  // the bodies in the server's dialect
  conf.Step = step;
  conf.Workers = workers;
  if (lean) conf.Lean = threadlink::LeanFields(false, false);
  const int64_t count = conf.getDocsCount();  // the same request, its small answer read
  if (count < 0) return 1;
  if (workers == 1) {
    std::string scroll;
    for (int64_t offset = 0; offset < count; offset += step) {
      const threadlink::SearchRequest search = conf.searchRequest(offset, scroll);
      auto page = c.Do(search.http());
      if (!page.ok()) return 1;
      if (scroll.empty()) scroll = ScrollIdOf(page->body);
    }
    for (int n = 0;; ++n) {
      bool none = false;
      if (!SendBody(c, url, dir, n, &none)) return none ? 0 : 1;
    }
  }
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int k = 0; k < workers; ++k) {
    threads.emplace_back([&, k] {
      threadlink::Conf slice = conf;
      slice.Slice = k;
      slice.client = &http::Default();
      std::string scroll;
      for (int64_t offset = 0;; offset += step) {
        const threadlink::SearchRequest search = slice.searchRequest(offset, scroll);
        auto page = slice.client->Do(search.http());
        if (!page.ok()) return void(failed = true);
        if (scroll.empty()) scroll = ScrollIdOf(page->body);
        if (page->body.find("\"hits\":[]") != std::string::npos) break;  // the slice's end
      }
    });
  }
  for (auto& t : threads) t.join();
  threads.clear();
  std::atomic<int> next{0};
  for (int k = 0; k < workers; ++k) {
    threads.emplace_back([&] {
      for (bool none = false; !none;) {
        if (!SendBody(http::Default(), url, dir, next++, &none) && !none) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: io_floor record|replay|replay-lean URL INDEX STEP DIR [WORKERS]\n");
    return 2;
  }
  const int workers = argc == 7 ? std::atoi(argv[6]) : 1;
  const std::string mode = argv[1], url = argv[2], index = argv[3], dir = argv[5];
  const int64_t step = std::strtoll(argv[4], nullptr, 10);
  if (mode == "replay" || mode == "replay-lean") {
    return Replay(url, index, step, dir, workers < 1 ? 1 : workers, mode == "replay-lean");
  }
  std::filesystem::create_directories(dir);
  threadlink::Conf conf;
  conf.ES = {url, index, "post"};
  conf.ES.Dialect = d2ad::ProbeEngine(*conf.client, url);  // the bodies in the server's dialect
  conf.Step = step;
  auto con = threadlink::newContainer();
  threadlink::reassignTopic(conf, *con);
  Recorder recorder(dir);
  conf.client = &recorder;
  threadlink::UpdateDocs(conf, *con);
  return 0;
}

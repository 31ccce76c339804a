// The tool's own cost, without a server's: threadlink runs against a loopback server that
// replays prepared answers at once (pages of a generated archive; bulk answers with no failed
// entry). Prints wall time, CPU time per message, peak memory against the _source bytes, and
// with --callgrind the instructions per message.
//
//   own_cost THREADLINK MESSAGES [STEP] [--workers=N] [--callgrind] [--verify] [--repaired]
//            [--foreign] [--topicless] [--chains] [--with=ARG ...]
//
// --workers=N runs threadlink -workers N, the server answering N slices. Each --with=ARG is
// passed on to threadlink (--with=-ghosts --with=-subjects --with=-changes-only). --repaired
// serves the archive as a run leaves it: every message that a reply chain ties to a top post
// carries that thread's topic. --foreign serves the sources as another program writes them:
// the keys in another order, a space after each comma and colon, <, > and & unescaped.
// --topicless serves every message without a topic, so that the run draws one for every top post
// and hands it down every chain it heads. --chains serves another archive in place of the
// generated one: messages of about 1.9 KB, every tenth a top post without a topic and the nine
// after it a chain of replies, each answering the one before. With
// --with=-changes-only --with=-lean-read the server answers the lean search that such a run makes
// with the fields it asks for alone, as a node filters them) and the multi-gets that fetch whole
// the documents it writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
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
#include "written_check.h"

namespace {

using test_support::Reply;

struct Measured {
  double wall = 0, cpu = 0, user = 0, sys = 0;
  long peak_kb = 0;
  int status = -1;
  uint64_t disk_peak = 0;  // the most bytes the program's open files held on disk at once
};

// The bytes on disk of the regular files that the children of `pid` hold open (an unlinked
// spill file included), read from /proc.
uint64_t OpenFileBytes(pid_t pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  uint64_t bytes = 0;
  for (long child; children >> child;) {
    std::error_code ec;
    const std::string fds = "/proc/" + std::to_string(child) + "/fd";
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
      struct stat st;
      if (stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += static_cast<uint64_t>(st.st_blocks) * 512;
    }
  }
  return bytes;
}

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
  // The files it holds are sampled while it runs.
  uint64_t disk_peak = 0;
  int ws = 0;
  while (waitpid(pid, &ws, WNOHANG) == 0) {
    disk_peak = std::max(disk_peak, OpenFileBytes(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Measured m;
  m.disk_peak = disk_peak;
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

// The pages of the scrolled search over the generated archive, in slices: page p belongs to
// slice p % slices, as a sliced scroll splits an index. One thread draws the messages from the
// generator (which must go in order), kRenderers threads render them into answers. Made a few
// pages ahead of the requests, or, prepared, all of them before the run, so that making the pages
// never holds the tool back. After a slice's last page, empty ones.
// A source as another program would write it: the keys in the reverse order, a space after each
// comma and colon, and <, > and & as they are.
std::string ForeignJSON(const d2ad::ESDoc& d) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"misplaced", &d.Misplaced}, {"topicid", &d.TopicID}, {"address", &d.Address},
      {"repto", &d.Repto},         {"tags", &d.Tags},       {"msgid", &d.MsgID},
      {"date", &d.Date},           {"message", &d.Message}, {"author", &d.Author},
      {"to", &d.To},               {"subg", &d.Subg},       {"echo", &d.Echo}};
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    if (out.size() > 1) out += ", ";
    out += '"';
    out += key;
    out += "\": ";
    std::string v;
    d2ad::AppendJSONString(&v, *value);
    for (const auto& [escaped, plain] : {std::pair<std::string, std::string>{"\\u003c", "<"},
                                         {"\\u003e", ">"}, {"\\u0026", "&"}}) {
      for (size_t at = v.find(escaped); at != std::string::npos; at = v.find(escaped, at)) {
        v.replace(at, escaped.size(), plain);
      }
    }
    out += v;
  }
  return out + "}";
}

// Message i of the --chains archive.
d2ad::ESDoc ChainMessage(size_t i) {
  d2ad::ESDoc d;
  d.Echo = "ru.bench." + std::to_string(i % 97);
  d.Subg = "Re: chain " + std::to_string(i / 10);
  d.To = "All";
  d.Author = "Author " + std::to_string(i % 1013);
  d.Date = "2024-01-01T00:00:00Z";
  d.MsgID = "2:5020/" + std::to_string(i % 4096) + " " + std::to_string(100000000 + i);
  if (i % 10 != 0) d.Repto = "2:5020/" + std::to_string((i - 1) % 4096) + " " + std::to_string(99999999 + i);
  d.Address = "2:5020/" + std::to_string(i % 4096);
  d.Message.reserve(1700);
  for (size_t k = 0; d.Message.size() < 1700; ++k) d.Message += "line " + std::to_string(i + k) + " of the body\n";
  return d;
}

// What the pages serve: the archive as generated, or as a run leaves it; in the written form, or
// another program's.
struct Served {
  bool repaired = false;
  bool foreign = false;
  bool topicless = false;
  bool chains = false;
  // Each source with only these fields, which a lean search asks for (a run that writes only what
  // changes); the whole sources are kept for the multi-gets that fetch them. Empty: whole.
  std::vector<std::string> lean;
};

class PageMaker {
 public:
  static constexpr int kRenderers = 3;

  // check, when given, reads every message drawn.
  PageMaker(size_t n, size_t step, int slices, bool prepared, bench::WrittenCheck* check,
            Served served = {})
      : n_(n), step_(step), slices_(slices), served_(served),
        ahead_(prepared ? SIZE_MAX : 3 * static_cast<size_t>(slices) + 4), check_(check),
        next_(static_cast<size_t>(slices)) {
    for (int i = 0; i < slices; ++i) next_[static_cast<size_t>(i)] = static_cast<size_t>(i);
    threads_.emplace_back([this, n, step] { Draw(n, step); });
    for (int i = 0; i < kRenderers; ++i) threads_.emplace_back([this] { Render(); });
    if (prepared) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return drawn_all_ && ready_.size() == pages_; });
    }
  }
  ~PageMaker() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // The next page of a slice.
  std::string Next(int slice) {
    std::unique_lock<std::mutex> lock(mu_);
    size_t& next = next_[static_cast<size_t>(slice)];
    cv_.wait(lock, [&] { return ready_.count(next) > 0 || (drawn_all_ && next >= pages_); });
    if (ready_.count(next) == 0) return test_support::SearchAnswer({}, ScrollID(slice));
    std::string page = std::move(ready_[next]);
    ready_.erase(next);
    next += static_cast<size_t>(slices_);
    ++handed_;
    cv_.notify_all();
    return page;
  }
  // The answer to a multi-get of the documents named in body, as stored.
  std::string MultiGet(const std::string& body) {
    static const std::regex id(R"re("_id":("(?:[^"\\]|\\.)*"))re");
    std::string out = "{\"docs\":[";
    std::lock_guard<std::mutex> lock(mu_);
    for (auto m = std::sregex_iterator(body.begin(), body.end(), id); m != std::sregex_iterator(); ++m) {
      d2ad::ESRes r;
      d2ad::ReadESRes("{\"_scroll_id\":" + (*m)[1].str() + "}", &r);
      if (out.back() != '[') out += ',';
      out += "{\"_index\":\"dide\",\"_type\":\"post\",\"_id\":" + (*m)[1].str();
      auto w = wholes_.find(r.ScrollID);
      if (w == wholes_.end()) {
        out += ",\"found\":false}";
      } else {
        out += ",\"_version\":1,\"_seq_no\":" + std::to_string(w->second.seq_no) +
               ",\"_primary_term\":1,\"found\":true,\"_source\":" + w->second.source + "}";
      }
    }
    return out + "]}";
  }
  // The _source bytes of the pages made so far.
  size_t source_bytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return source_bytes_;
  }
  static std::string ScrollID(int slice) { return "c2Nyb2xsLTE-" + std::to_string(slice); }

 private:
  using Drawn = std::pair<size_t, std::vector<d2ad::ESDoc>>;  // a page's number and messages
  struct Whole {
    std::string source;
    int64_t seq_no = -1;
  };

  // Pages drawn but not yet handed out.
  bool Full() const { return pages_ - handed_ >= ahead_; }

  void Draw(size_t n, size_t step) {
    test_support::ArchiveGenerator gen(7);
    std::unordered_map<std::string, std::string> topics;  // by message id, when repaired
    for (size_t from = 0; from < n; from += step) {
      std::vector<d2ad::ESDoc> docs;
      for (size_t i = from; i < std::min(n, from + step); ++i) {
        docs.push_back(served_.chains ? ChainMessage(i) : gen.Next());
        if (served_.topicless) docs.back().TopicID.clear();
        if (served_.repaired) {
          d2ad::ESDoc& d = docs.back();
          if (d.TopicID.empty()) {
            if (d.Repto.empty()) {
              d.TopicID = "thread-" + std::to_string(i);
            } else if (auto t = topics.find(d.Repto); t != topics.end()) {
              d.TopicID = t->second;
            }
          }
          if (!d.TopicID.empty()) topics[d.MsgID] = d.TopicID;
        }
        if (check_ != nullptr) check_->Read(d2ad::ToJSON(docs.back()));
      }
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !Full(); });
      if (stop_) return;
      drawn_.push_back({pages_++, std::move(docs)});
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu_);
    drawn_all_ = true;
    cv_.notify_all();
  }

  void Render() {
    while (true) {
      Drawn d;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !drawn_.empty() || drawn_all_; });
        if (stop_ || drawn_.empty()) return;
        d = std::move(drawn_.front());
        drawn_.pop_front();
      }
      std::vector<test_support::StoredDoc> hits;
      std::vector<int64_t> seq_nos;  // each hit's version, as a server gives it when asked
      std::vector<int64_t> sorts;    // its place in the archive, as a date sort would give
      size_t bytes = 0;
      std::vector<std::pair<std::string, Whole>> wholes;
      for (const d2ad::ESDoc& doc : d.second) {
        hits.push_back({doc.MsgID, served_.foreign ? ForeignJSON(doc) : d2ad::ToJSON(doc)});
        const auto k = static_cast<int64_t>(d.first * step_ + seq_nos.size());
        seq_nos.push_back(k);
        sorts.push_back(k);
        bytes += hits.back().source.size();
        if (!served_.lean.empty()) {
          wholes.push_back({doc.MsgID, Whole{std::move(hits.back().source), k}});
          hits.back().source = test_support::FilterSource(wholes.back().second.source, served_.lean);
        }
      }
      std::string page = test_support::SearchAnswer(
          hits, ScrollID(static_cast<int>(d.first % static_cast<size_t>(slices_))),
          static_cast<int64_t>(n_), sorts, seq_nos);
      std::lock_guard<std::mutex> lock(mu_);
      ready_[d.first] = std::move(page);
      source_bytes_ += bytes;
      for (auto& [id, whole] : wholes) {
        // Of one _id met twice, the later document is the one stored.
        Whole& w = wholes_[id];
        if (whole.seq_no >= w.seq_no) w = std::move(whole);
      }
      cv_.notify_all();
    }
  }

  const size_t n_, step_;
  const int slices_;
  const Served served_;
  const size_t ahead_;
  bench::WrittenCheck* const check_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Drawn> drawn_;
  std::map<size_t, std::string> ready_;
  std::unordered_map<std::string, Whole> wholes_;  // by _id, with lean pages
  std::vector<size_t> next_;      // each slice's next page
  size_t pages_ = 0, handed_ = 0;  // pages drawn; pages handed out
  size_t source_bytes_ = 0;
  bool drawn_all_ = false, stop_ = false;
  std::vector<std::thread> threads_;
};

// The slice a search request asks for: its body's "slice" id, or its scroll id's; 0 for none.
int SliceOf(const std::string& body) {
  static const std::regex id(R"("slice": \{"id": (\d+)|c2Nyb2xsLTE-(\d+))");
  std::smatch m;
  if (!std::regex_search(body, m, id)) return 0;
  return std::stoi(m[1].matched ? m[1].str() : m[2].str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: own_cost THREADLINK MESSAGES [STEP] [--workers=N] [--callgrind] [--verify] "
                 "[--repaired] [--foreign] [--topicless] [--chains] [--with=ARG ...]\n");
    return 2;
  }
  const std::string tool = argv[1];
  const size_t n = std::strtoull(argv[2], nullptr, 10);
  const size_t step = argc > 3 && argv[3][0] != '-' ? std::strtoull(argv[3], nullptr, 10) : 100;
  bool callgrind = false, verify = false;
  Served served;
  int workers = 1;
  std::vector<std::string> with;
  for (int i = 3; i < argc; ++i) {
    callgrind |= std::strcmp(argv[i], "--callgrind") == 0;
    verify |= std::strcmp(argv[i], "--verify") == 0;
    served.repaired |= std::strcmp(argv[i], "--repaired") == 0;
    served.foreign |= std::strcmp(argv[i], "--foreign") == 0;
    served.topicless |= std::strcmp(argv[i], "--topicless") == 0;
    served.chains |= std::strcmp(argv[i], "--chains") == 0;
    if (std::strncmp(argv[i], "--with=", 7) == 0) with.emplace_back(argv[i] + 7);
    if (std::strncmp(argv[i], "--workers=", 10) == 0) workers = std::max(1, std::atoi(argv[i] + 10));
  }
  // A lean run asks for each message's id, parent and topic, and what the rules read.
  auto has = [&](const char* arg) { return std::find(with.begin(), with.end(), arg) != with.end(); };
  if (has("-lean-read")) {
    served.lean = {"msgid", "repto", "topicid"};
    if (has("-ghosts") || has("-subjects")) served.lean.insert(served.lean.end(), {"date", "subg", "echo"});
  }
  // Up to two million messages the pages are all made before the run (about 2 KB each in this
  // process), so that even many workers find each page ready; beyond, a few ahead of the requests.
  const bool prepared = n <= 2000000;

  const std::string stats =
      "{\"indices\":{\"dide\":{\"primaries\":{\"docs\":{\"count\":" + std::to_string(n) + "}}}}}";
  std::mutex pages_mu;
  std::shared_ptr<PageMaker> pages;
  std::unique_ptr<bench::WrittenCheck> check;
  auto make_pages = [&] {
    std::lock_guard<std::mutex> lock(pages_mu);
    pages.reset();
    if (verify) check = std::make_unique<bench::WrittenCheck>();
    pages = std::make_shared<PageMaker>(n, step, workers, prepared, check.get(), served);
  };
  test_support::HttpServer server([&](const test_support::RecordedRequest& req) {
    if (req.method == "GET") return Reply{200, stats};
    std::shared_ptr<PageMaker> p;
    {
      std::lock_guard<std::mutex> lock(pages_mu);
      p = pages;
    }
    if (req.target.find("_search") != std::string::npos) {
      // The pages are made ahead in one form: a first page asking for the other is an error.
      if (req.target.find("/_search/scroll") == std::string::npos && test_support::SourceFieldsOf(req.body) != served.lean) {
        return Reply{400, "{\"error\":\"own_cost made its pages with other fields\"}"};
      }
      return Reply{200, p->Next(SliceOf(req.body))};
    }
    if (req.target.find("_mget") != std::string::npos) return Reply{200, p->MultiGet(req.body)};
    if (check) check->Written(req.body);
    return Reply{200, test_support::BulkSuccess(req.body)};
  }, /*record=*/false);

  const std::string url = server.url();
  std::vector<std::string> tool_args{tool, "-es", url, "-step", std::to_string(step)};
  if (workers > 1) tool_args.insert(tool_args.end(), {"-workers", std::to_string(workers)});
  tool_args.insert(tool_args.end(), with.begin(), with.end());
  make_pages();
  Measured m = RunChild(tool_args);
  const size_t source_bytes = pages->source_bytes();
  std::printf("messages %zu, step %zu, workers %d, _source bytes %zu (%.0f per message)\n", n, step,
              workers, source_bytes, static_cast<double>(source_bytes) / static_cast<double>(n));
  std::printf("exit %d, wall %.3f s (%.0f messages a second), cpu %.3f s (user %.3f, system %.3f) = "
              "%.2f us per message\n",
              m.status, m.wall, static_cast<double>(n) / m.wall, m.cpu, m.user, m.sys,
              m.cpu * 1e6 / static_cast<double>(n));
  std::printf("peak memory %.1f MB = %.2f x the _source bytes (%.0f bytes per message)\n",
              static_cast<double>(m.peak_kb) / 1024.0,
              static_cast<double>(m.peak_kb) * 1024.0 / static_cast<double>(source_bytes),
              static_cast<double>(m.peak_kb) * 1024.0 / static_cast<double>(n));
  std::printf("temporary disk %.1f MB = %.2f x the _source bytes\n",
              static_cast<double>(m.disk_peak) / 1048576.0,
              static_cast<double>(m.disk_peak) / static_cast<double>(source_bytes));
  if (check) {
    pages.reset();  // every message drawn
    const std::string verdict = check->Verdict();
    std::printf("check of what was written: %s", verdict.empty()
                    ? ("every one of " + std::to_string(check->messages()) +
                       " message ids written once, as last read, with the topic a full run gives it\n").c_str()
                    : ("FAULTS\n" + verdict).c_str());
    if (!verdict.empty()) return 1;
  }
  if (callgrind) {
    // THREADLINK_CALLGRIND_OUT names a file to keep the profile in, for callgrind_annotate.
    const char* keep = std::getenv("THREADLINK_CALLGRIND_OUT");
    const std::string out =
        keep != nullptr ? std::string(keep)
                        : (std::filesystem::temp_directory_path() /
                           ("own_cost.callgrind." + std::to_string(getpid())))
                              .string();
    std::vector<std::string> args{"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out};
    args.insert(args.end(), tool_args.begin(), tool_args.end());
    make_pages();
    Measured c = RunChild(args);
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

// Runs over the three nodes of a real cluster (THREADLINK_CLUSTER_URLS, its nodes' URLs separated
// by commas; the tests are skipped without it), on an index of three shards with a replica each:
// without a fault, with a node killed during the write-back, and with one killed while the pages
// are read. A killed node is started again afterwards (scripts/node-start on the first node's
// port, with THREADLINK_ENGINE, es7 when unset), so that each test finds three nodes. Each test
// loads 30,000 messages (THREADLINK_CLUSTER_MESSAGES, when set, says how many).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "e2e_fixture.h"
#include "platform/http.h"
#include "platform/url.h"
#include "testing/log_capture.h"

namespace threadlink {
namespace {

using ::testing::HasSubstr;

size_t Messages() {
  const char* n = std::getenv("THREADLINK_CLUSTER_MESSAGES");
  return n != nullptr && *n != '\0' ? std::strtoull(n, nullptr, 10) : 30000;
}

std::vector<std::string> Lines(const std::string& log, const std::string& level) {
  std::vector<std::string> out;
  for (const auto& l : test_support::ParseLog(log)) {
    if (l.level == level) out.push_back(l.msg);
  }
  return out;
}

std::string LastMessage(const std::string& log) {
  auto lines = test_support::ParseLog(log);
  return lines.empty() ? "" : lines.back().msg;
}

std::string Tail(const std::string& log) {
  return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* urls = std::getenv("THREADLINK_CLUSTER_URLS");
    if (urls == nullptr || *urls == '\0') GTEST_SKIP() << "THREADLINK_CLUSTER_URLS is not set";
    std::string rest = urls;
    for (size_t comma; (comma = rest.find(',')) != std::string::npos; rest.erase(0, comma + 1)) {
      nodes_.push_back(rest.substr(0, comma));
    }
    nodes_.push_back(rest);
    ASSERT_EQ(nodes_.size(), 3u) << urls;
    // A node an earlier test killed has been started again; shards may still be moving to it.
    auto health = client_->Do({"GET", nodes_[0] + "/_cluster/health?wait_for_nodes=3&wait_for_status=yellow&timeout=120s",
                               {}, false, {}});
    ASSERT_TRUE(health.ok() && health->status == 200) << "the cluster does not have its 3 nodes";
    index_ = "cluster-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
             "-" + std::to_string(getpid());
    for (char& c : index_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }

  void TearDown() override {
    if (nodes_.empty()) return;
    client_->Do({"DELETE", Live() + "/" + index_, {}, false, {}});
    if (!killed_.empty()) {
      const char* engine = std::getenv("THREADLINK_ENGINE");
      const std::string cmd = "'" THREADLINK_SOURCE_DIR "/scripts/node-start' " +
                              std::to_string(Port(0)) + " " +
                              (engine != nullptr && *engine != '\0' ? engine : "es7") + " 3 >/dev/null";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << "the killed node did not start again";
    }
  }

  std::string Es() const { return nodes_[0] + "," + nodes_[1] + "," + nodes_[2]; }
  // The URLs of the nodes not killed, separated by commas.
  std::string EsLeft() const {
    std::string es;
    for (size_t k = 0; k < nodes_.size(); ++k) {
      if (std::find(killed_.begin(), killed_.end(), k) == killed_.end()) es += (es.empty() ? "" : ",") + nodes_[k];
    }
    return es;
  }
  std::string Live() const { return EsLeft().substr(0, EsLeft().find(',')); }

  int Port(size_t k) const {
    platform::url::Parts parts;
    return platform::url::Split(nodes_[k], &parts) ? std::atoi(parts.port.c_str()) : 0;
  }

  // Loads the test's index with the archive of `seed` (3 shards; the replicas, one each, are
  // copied from the primaries once they are loaded, rather than indexed alongside) and returns
  // its documents as stored.
  Docs Load(uint64_t seed) {
    auto s = test_support::LoadArchive(*client_, Live(), index_, test_support::GenerateArchive(Messages(), seed), 3, 0);
    EXPECT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(Send("PUT", "/" + index_ + "/_settings", R"({"index.number_of_replicas":1})"), 200);
    Green(index_);
    return Read();
  }

  void Green(const std::string& index) {
    auto health = client_->Do({"GET", Live() + "/_cluster/health/" + index + "?wait_for_status=green&timeout=120s",
                               {}, false, {}});
    EXPECT_TRUE(health.ok() && health->status == 200) << index << " is not green";
  }

  long Send(const std::string& method, const std::string& path, const std::string& body) {
    auto r = client_->Do({method, Live() + path, body, true, {{"Content-Type", "application/json"}}});
    return r.ok() ? r->status : 0;
  }

  Docs Read() { return Read(index_); }
  Docs Read(const std::string& index) {
    client_->Do({"POST", Live() + "/" + index + "/_refresh", "", true, {}});
    auto docs = test_support::ReadIndex(*client_, Live(), index);
    EXPECT_TRUE(docs.ok()) << docs.status().message();
    return docs.ok() ? docs.value() : Docs{};
  }

  // The documents the primaries have indexed since they started.
  int64_t Indexed() {
    auto r = client_->Do({"GET", Live() + "/" + index_ + "/_stats/indexing", {}, false, {}});
    if (!r.ok()) return -1;
    const std::string key = "\"index_total\":";
    const size_t at = r->body.find(key, r->body.find("\"primaries\""));
    return at == std::string::npos ? -1 : std::atoll(r->body.c_str() + at + key.size());
  }

  // Kills node k at once, as a crash or the OOM killer would, and waits until its port is closed.
  void Kill(size_t k) {
    std::ifstream in(THREADLINK_SOURCE_DIR "/build/node/" + std::to_string(Port(k)) + ".pid");
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid && pid > 0) << "no pid file for " << nodes_[k];
    // The process of that number is the node on that port, not one that took the number since.
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string args{std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>()};
    ASSERT_NE(args.find(std::string("threadlink.node.TestNode\0", 25) + std::to_string(Port(k)) + '\0'),
              std::string::npos)
        << "process " << pid << " is not the node of " << nodes_[k];
    kill(pid, SIGKILL);
    killed_.push_back(k);
    for (int i = 0; i < 200; ++i) {
      if (!client_->Do({"GET", nodes_[k] + "/", {}, false, {}}).ok()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::unique_ptr<platform::http::Client> client_ = platform::http::NewClient();
  std::vector<std::string> nodes_;
  std::vector<size_t> killed_;
  std::string index_;
};

TEST_F(ClusterTest, ThreeNodesRepairEverything) {
  const Docs before = Load(31);
  auto r = RunThreadlink({"-es", Es(), "-index", index_, "-workers", "6", "-step", "500"});
  ASSERT_EQ(r.status, 0) << Tail(r.log);
  EXPECT_THAT(r.log, HasSubstr("Total documents in the index " + std::to_string(before.size())));
  EXPECT_THAT(Lines(r.log, "error"), ::testing::IsEmpty());
  ExpectRepaired(before, Read());
}

// The third node killed once the write-back has begun: what was in flight to it goes to the
// others, what its shards refused goes again, and nothing is lost or doubled.
TEST_F(ClusterTest, NodeKilledDuringTheWriteBackCostsNothing) {
  const Docs before = Load(32);
  const int64_t indexed = Indexed();
  auto r = RunThreadlink({"-es", Es(), "-index", index_, "-workers", "6", "-step", "500"},
                         [&](const std::string& line) {
                           if (line.find("msg=\"To update size ") == std::string::npos) return;
                           for (int i = 0; i < 4000 && Indexed() <= indexed; ++i) {
                             std::this_thread::sleep_for(std::chrono::milliseconds(2));
                           }
                           Kill(2);
                         });
  ASSERT_EQ(killed_.size(), 1u);
  ASSERT_EQ(r.status, 0) << Tail(r.log);
  EXPECT_THAT(Lines(r.log, "error"), ::testing::IsEmpty()) << Tail(r.log);
  const auto warnings = Lines(r.log, "warning");
  auto count = [&](const std::string& part) {
    return static_cast<size_t>(std::count_if(warnings.begin(), warnings.end(), [&](const std::string& w) {
      return w.find(part) != std::string::npos;
    }));
  };
  std::printf("killed during the write-back: status %d; %zu requests sent to another node, %zu sent "
              "again after a pause, %zu answers with conflicts\n",
              r.status, count("; the request goes to"), count("again in"),
              count("another writer changed their documents"));
  ExpectRepaired(before, Read());
}

// The second node killed while the pages are read: the scrolls whose contexts died with it are
// read again from their first page on the nodes left (status 0), or the run stops before writing
// anything (status 1). Either way a run on the two nodes left then repairs everything.
TEST_F(ClusterTest, NodeKilledWhileThePagesAreReadThenTheTwoLeftRepairEverything) {
  const Docs before = Load(33);
  // Pages of 100, so that most of them come after the kill.
  auto r = RunThreadlink({"-es", Es(), "-index", index_, "-workers", "6", "-step", "100"},
                         [&](const std::string& line) {
                           if (killed_.empty() && line.find("msg=\"Processing ") != std::string::npos) Kill(1);
                         });
  ASSERT_EQ(killed_.size(), 1u);
  ASSERT_TRUE(r.status == 0 || r.status == 1) << Tail(r.log);
  const auto warnings = Lines(r.log, "warning");
  const size_t read_again = static_cast<size_t>(std::count_if(warnings.begin(), warnings.end(), [](const std::string& w) {
    return w.find("reading its pages again from the first") != std::string::npos;
  }));
  std::printf("killed while the pages are read: status %d, %zu slices read again; %s\n", r.status,
              read_again, LastMessage(r.log).c_str());
  const Docs after = Read();
  if (r.status == 0) {
    ExpectRepaired(before, after);
  } else {
    EXPECT_EQ(Lines(r.log, "fatal").size(), 1u) << Tail(r.log);
    EXPECT_EQ(after, before);  // nothing written
  }
  auto left = RunThreadlink({"-es", EsLeft(), "-index", index_, "-workers", "6", "-step", "500"});
  ASSERT_EQ(left.status, 0) << Tail(left.log);
  EXPECT_THAT(Lines(left.log, "error"), ::testing::IsEmpty()) << Tail(left.log);
  ExpectRepaired(before, Read());
}

}  // namespace
}  // namespace threadlink

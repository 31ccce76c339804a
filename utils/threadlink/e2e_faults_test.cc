// Runs against a real Elasticsearch node where something goes wrong, or where the index is not a
// plain one: each run repairs what it can and ends with the status that says what happened.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "d2ad/json.h"
#include "e2e_fixture.h"
#include "platform/http.h"
#include "testing/log_capture.h"
#include "testing/scratch_dir.h"

namespace threadlink {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The messages of the log lines at `level`.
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

Docs Union(const Docs& a, const Docs& b) {
  Docs u = a;
  u.insert(b.begin(), b.end());
  return u;
}

TEST_F(E2ETest, AliasOfOneIndex) {
  Load(index_ + "-real", test_support::GenerateArchive(1500, 3));
  ASSERT_EQ(Send("POST", "/_aliases",
                 R"({"actions":[{"add":{"index":")" + index_ + R"(-real","alias":")" + index_ +
                     R"("}}]})"),
            200);
  const Docs before = Read(index_ + "-real");
  auto r = RunThreadlink({"-es", host_, "-index", index_, "-step", "500"});
  ASSERT_EQ(r.status, 0) << r.log.substr(0, 3000);
  EXPECT_THAT(r.log, HasSubstr("Total documents in the index " + std::to_string(before.size())));
  EXPECT_THAT(r.log, Not(HasSubstr("level=error")));
  ExpectRepaired(before, Read(index_ + "-real"));
}

TEST_F(E2ETest, AliasOverTwoIndicesWritesEachDocumentBackWhereItCameFrom) {
  // The archive split over two indices, reply chains crossing between them; copies of one
  // message id stay in one index.
  std::vector<d2ad::ESDoc> parts[2];
  for (const auto& d : test_support::GenerateArchive(2000, 8)) {
    parts[std::hash<std::string>{}(d.MsgID) % 2].push_back(d);
  }
  const std::string names[2] = {index_ + "-2019", index_ + "-2020"};
  for (int i = 0; i < 2; ++i) Load(names[i], parts[i]);
  ASSERT_EQ(Send("POST", "/_aliases",
                 R"({"actions":[{"add":{"indices":[")" + names[0] + R"(",")" + names[1] +
                     R"("],"alias":")" + index_ + R"("}}]})"),
            200);
  const Docs before[2] = {Read(names[0]), Read(names[1])};
  auto r = RunThreadlink({"-es", host_, "-index", index_, "-step", "300"});
  ASSERT_EQ(r.status, 0) << r.log.substr(0, 3000);
  EXPECT_THAT(r.log, HasSubstr("Total documents in the index " +
                               std::to_string(before[0].size() + before[1].size())));
  const Docs after[2] = {Read(names[0]), Read(names[1])};
  // Nothing moved: each index holds its own documents, repaired across both.
  EXPECT_EQ(after[0].size(), before[0].size());
  EXPECT_EQ(after[1].size(), before[1].size());
  for (int i = 0; i < 2; ++i) {
    for (const auto& [id, d] : before[i]) EXPECT_EQ(after[i].count(id), 1u) << names[i] << " " << id;
  }
  ExpectRepaired(Union(before[0], before[1]), Union(after[0], after[1]));
}

TEST_F(E2ETest, BatchTooLargeForTheServerIsSentInHalves) {
  // 5,200 messages of 33 KB: the replies' batch, some 3,800 entries, is about 125 MB, above the
  // node's request limit of 100 MB.
  auto docs = test_support::GenerateArchive(5200, 21);
  for (size_t i = 0; i < docs.size(); ++i) {
    docs[i].Message = std::string(33000, static_cast<char>('a' + i % 26)) + std::to_string(i);
  }
  Load(index_, docs);
  docs.clear();
  const Docs before = Read();
  auto r = RunThreadlink({"-es", host_, "-index", index_, "-step", "1000"});
  ASSERT_EQ(r.status, 0) << r.log.substr(r.log.size() > 3000 ? r.log.size() - 3000 : 0);
  EXPECT_THAT(Lines(r.log, "warning"),
              ::testing::Contains(HasSubstr(
                  "entries refused as too large (the server answered 413 Request Entity Too "
                  "Large); sending it again in two halves")));
  EXPECT_THAT(r.log, Not(HasSubstr("level=error")));
  ExpectRepaired(before, Read());
}

TEST_F(E2ETest, WriteBlockedIndexEndsIncompleteAndNamesTheBlock) {
  Load(300, 5);
  ASSERT_EQ(Send("PUT", "/" + index_ + "/_settings", R"({"index.blocks.write":true})"), 200);
  const Docs before = Read();
  auto r = RunThreadlink({"-es", host_, "-index", index_});
  Send("PUT", "/" + index_ + "/_settings", R"({"index.blocks.write":false})");
  EXPECT_EQ(r.status, 3) << r.log.substr(0, 3000);
  EXPECT_THAT(Lines(r.log, "error"),
              ::testing::Contains(HasSubstr("failed with status 403: cluster_block_exception")));
  // The top posts' writes failed: the replies that take their fresh topics are held back.
  EXPECT_THAT(LastMessage(r.log),
              ::testing::StartsWith("Run incomplete: " + std::to_string(before.size()) + " of " +
                                    std::to_string(before.size()) +
                                    " documents failed to be written ("));
  EXPECT_THAT(LastMessage(r.log), HasSubstr(" of them held back: they take a topic drawn in this run"));
  EXPECT_EQ(Read(), before);
}

// A missing index can never pass: every mode ends at once, before anything is read, with the
// same line.
TEST_F(E2ETest, MissingIndexEndsEveryModeAtOnceAndNamesTheCause) {
  const std::string file = "/tmp/" + index_ + ".checkpoint";
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{}, {"-checkpoint", file}, {"-checkpoint", file, "-follow", "0.2"}}) {
    std::vector<std::string> args = {"-es", host_, "-index", index_ + "-absent"};
    args.insert(args.end(), mode.begin(), mode.end());
    auto r = RunThreadlink(args);
    EXPECT_EQ(r.status, 1) << r.log;
    EXPECT_THAT(LastMessage(r.log),
                ::testing::AllOf(HasSubstr("The mapping of the index " + index_ + "-absent cannot be read ("),
                                 HasSubstr("/_mapping: the server answered 404 Not Found: "
                                           "index_not_found_exception: no such index"),
                                 HasSubstr("; nothing is read or written")))
        << r.log;
    EXPECT_THAT(r.log, ::testing::Not(HasSubstr("Total documents in the index")));
  }
  std::remove(file.c_str());
}

TEST_F(E2ETest, StepAboveTheServersLimitNamesTheRootCause) {
  Load(50, 2);
  const Docs before = Read();
  auto r = RunThreadlink({"-es", host_, "-index", index_, "-step", "20000"});
  EXPECT_EQ(r.status, 1) << r.log;
  const auto fatal = Lines(r.log, "fatal");
  ASSERT_EQ(fatal.size(), 1u) << r.log;
  // A scroll's page size is bounded by itself; a page through a point in time by the result
  // window.
  EXPECT_THAT(fatal[0], HasSubstr(d2ad::ProbeEngine(client_, host_).PointInTime()
                                      ? "Result window is too large, from + size must be less than or "
                                        "equal to: [10000]"
                                      : "Batch size is too large, size must be less than or equal to: "
                                        "[10000]"));
  EXPECT_EQ(Read(), before);
}

// The documents the node has indexed since it started (its primaries' indexing total).
int64_t IndexedSoFar(platform::http::Client& client, const std::string& host,
                     const std::string& index) {
  auto r = client.Do({"GET", host + "/" + index + "/_stats/indexing", {}, false, {}});
  if (!r.ok()) return -1;
  const std::string key = "\"index_total\":";
  const size_t at = r->body.find(key, r->body.find("\"primaries\""));
  return at == std::string::npos ? -1 : std::atoll(r->body.c_str() + at + key.size());
}

// Stores docs with a bulk request of this test's own: action lines with `extra` members, the
// documents with `more` appended inside their JSON.
long StoreRaw(platform::http::Client& client, const std::string& host, const std::string& index,
              const std::string& type_part, const std::vector<d2ad::ESDoc>& docs,
              const std::function<std::string(size_t)>& extra,
              const std::function<std::string(size_t)>& more = nullptr) {
  std::string body;
  for (size_t i = 0; i < docs.size(); ++i) {
    body += R"({"index":{"_index":")" + index + "\"" + type_part + R"(,"_id":)";
    d2ad::AppendJSONString(&body, docs[i].MsgID);
    body += extra(i) + "}}\n";
    std::string doc = d2ad::ToJSON(docs[i]);
    if (more) doc.insert(doc.size() - 1, more(i));
    body += doc + "\n";
  }
  auto r = client.Do({"POST", host + "/_bulk?refresh=true", body, true,
                      {{"Content-Type", "application/x-ndjson"}}});
  if (!r.ok() || r->body.find("\"errors\":true") != std::string::npos) return 0;
  return r->status;
}

const char kMapping[] =
    R"("date":{"type":"date","format":"strict_date_optional_time"},)"
    R"("msgid":{"type":"text","fields":{"keyword":{"type":"keyword"}}})";

TEST_F(E2ETest, RoutedDocumentsAreWrittenBackWhereTheyLive) {
  ASSERT_EQ(Send("PUT", "/" + index_,
                 R"({"settings":{"number_of_shards":5,"number_of_replicas":0},)" +
                     Mappings(R"("properties":{)" + std::string(kMapping) + "}") + "}"),
            200);
  const auto docs = test_support::GenerateArchive(20, 4);
  ASSERT_EQ(StoreRaw(client_, host_, index_, TypePart(), docs,
                     [&](size_t i) {
                       // The metadata key is "routing" on the engines without types.
                       return std::string(typed_ ? R"(,"_routing":"user)" : R"(,"routing":"user)") +
                              std::to_string(i % 3) + "\"";
                     }),
            200);
  const Docs before = Read();
  auto r = RunThreadlink({"-es", host_, "-index", index_});
  ASSERT_EQ(r.status, 0) << r.log.substr(0, 3000);
  Send("POST", "/" + index_ + "/_refresh", "");
  auto count = client_.Do({"GET", host_ + "/" + index_ + "/_count", {}, false, {}});
  ASSERT_TRUE(count.ok());
  // No second copy on the shard of the _id: as many documents as before, each repaired.
  EXPECT_THAT(count->body, HasSubstr("\"count\":" + std::to_string(before.size()) + ","));
  ExpectRepaired(before, Read());
}

TEST_F(E2ETest, IndexThatKeepsPartOfEachDocumentIsRefused) {
  ASSERT_EQ(Send("PUT", "/" + index_,
                 "{" +
                     Mappings(R"("_source":{"excludes":["message"]},"properties":{)" +
                              std::string(kMapping) + "}") +
                     "}"),
            200);
  const auto docs = test_support::GenerateArchive(50, 6);
  ASSERT_EQ(StoreRaw(client_, host_, index_, TypePart(), docs, [](size_t) { return ""; }), 200);
  auto search = [&] {
    auto res = client_.Do({"POST", host_ + "/" + index_ + "/_search",
                           R"({"size":100,"query":{"match":{"message":"a"}}})", true,
                           {{"Content-Type", "application/json"}}});
    return res.ok() ? res->body.substr(res->body.find("\"hits\"")) : std::string();
  };
  const std::string found = search();  // the bodies are indexed though not kept
  const Docs before = Read();
  auto r = RunThreadlink({"-es", host_, "-index", index_});
  EXPECT_EQ(r.status, 1) << r.log;
  EXPECT_THAT(Lines(r.log, "fatal"),
              ::testing::ElementsAre(HasSubstr("(_source excludes [message]): writing them back "
                                               "would erase the rest; nothing is written")));
  EXPECT_EQ(Read(), before);
  EXPECT_EQ(search(), found);
}

TEST_F(E2ETest, CountWithNestedDocumentsEndsAtTheFirstEmptyPage) {
  ASSERT_EQ(Send("PUT", "/" + index_,
                 "{" +
                     Mappings(R"("properties":{)" + std::string(kMapping) +
                              R"(,"parts":{"type":"nested"}})") +
                     "}"),
            200);
  const auto docs = test_support::GenerateArchive(500, 9);
  ASSERT_EQ(StoreRaw(
                client_, host_, index_, TypePart(), docs, [](size_t) { return ""; },
                [](size_t i) {
                  std::string parts = R"(,"parts":[)";
                  for (int k = 0; k < 20; ++k) {
                    parts += (k ? "," : "") + std::string(R"({"n":)") + std::to_string(i * 20 + k) + "}";
                  }
                  return parts + "]";
                }),
            200);
  const Docs before = Read();
  auto r = RunThreadlink({"-es", host_, "-index", index_, "-step", "10"});
  ASSERT_EQ(r.status, 0) << r.log.substr(0, 3000);
  // The statistics count every nested part as a document of its own.
  std::string counted;
  for (const auto& m : Lines(r.log, "info")) {
    if (m.starts_with("Total documents in the index ")) counted = m;
  }
  ASSERT_FALSE(counted.empty()) << r.log.substr(0, 2000);
  EXPECT_GT(std::stoll(counted.substr(counted.rfind(' ') + 1)), 10 * static_cast<int64_t>(before.size()));
  size_t searches = 0;
  for (const auto& m : Lines(r.log, "info")) searches += m.starts_with("{\"");
  const size_t pages = (before.size() + 9) / 10;
  EXPECT_GE(searches, pages + 1);  // the pages, then the empty one
  EXPECT_LE(searches, pages + 3);  // and at most two fetched ahead of its reading
  ExpectRepaired(before, Read());
}

TEST_F(E2ETest, IndexNamesThatNeedEscapingInAUrl) {
  for (const std::string suffix : {"-a+b", "-x%y"}) {
    const std::string name = index_ + suffix;
    Load(name, test_support::GenerateArchive(300, 12));
    const Docs before = Read(name);
    auto r = RunThreadlink({"-es", host_, "-index", name});
    ASSERT_EQ(r.status, 0) << suffix << "\n" << r.log.substr(0, 3000);
    EXPECT_THAT(r.log, HasSubstr("Total documents in the index " + std::to_string(before.size())));
    ExpectRepaired(before, Read(name));
  }
}

// A node of the test's own, with its data kept in a folder of its own, so that it can be killed
// and started again on the same indices.
class OwnNode {
 public:
  OwnNode() : port_(FreePort()) {}
  ~OwnNode() { Stop(); }  // then the data folder goes
  bool Start() {
    // The engine the suite runs against (THREADLINK_ENGINE; es6 when unset).
    const char* engine = std::getenv("THREADLINK_ENGINE");
    const std::string cmd = "THREADLINK_NODE_DATA='" + dir_ + "' '" THREADLINK_SOURCE_DIR
                            "/scripts/node-start' " +
                            std::to_string(port_) + " " +
                            (engine != nullptr && *engine != '\0' ? engine : "es6") + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) return false;
    // The indices are recovered from the kept data before they serve.
    auto client = platform::http::NewClient();
    auto r = client->Do(
        {"GET", url() + "/_cluster/health?wait_for_status=green&timeout=60s", {}, false, {}});
    return r.ok() && r->status == 200;
  }
  // Kills the node at once, as a crash or the OOM killer would.
  void Kill() {
    std::ifstream in(PidFile());
    pid_t pid = 0;
    if (in >> pid && pid > 0) kill(pid, SIGKILL);
    // The node is no child of ours: wait until its port is closed.
    for (int i = 0; i < 200 && Listening(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::filesystem::remove(PidFile());
  }
  void Stop() {
    const std::string cmd =
        "'" THREADLINK_SOURCE_DIR "/scripts/node-stop' " + std::to_string(port_) + " >/dev/null";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return !dir_.empty() && port_ > 0; }

 private:
  std::string PidFile() const {
    return THREADLINK_SOURCE_DIR "/build/node/" + std::to_string(port_) + ".pid";
  }
  static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
  }
  bool Listening() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return up;
  }

  test_support::ScratchDir data_{"threadlink-node"};
  const std::string dir_ = data_.path();
  int port_ = 0;
};

// The node killed while the tool pages through the index, then while it writes back; after each
// kill the node is started again on its kept data, and a last run repairs everything.
TEST_F(E2ETest, NodeKilledDuringTheScrollAndTheWriteBackThenRestarted) {
  OwnNode node;
  ASSERT_TRUE(node.ok());
  ASSERT_TRUE(node.Start());
  host_ = node.url();  // the fixture's index now lives on this node
  auto IndexedSoFar = [&] { return threadlink::IndexedSoFar(client_, host_, index_); };
  Load(12000, 17);
  const Docs loaded = Read();

  // Each request tried once: a node that does not come back is what these runs meet.
  // During the scroll: the pages that follow fail, the run stops, nothing is written.
  auto scroll = RunThreadlink({"-es", host_, "-index", index_, "-step", "100", "-retry-for", "0"},
                              [&](const std::string& line) {
                                if (line.find("msg=\"Processing 100 documents\"") !=
                                    std::string::npos) {
                                  node.Kill();
                                }
                              });
  EXPECT_EQ(scroll.status, 1) << scroll.log.substr(0, 3000);
  EXPECT_EQ(Lines(scroll.log, "fatal").size(), 1u) << scroll.log.substr(0, 3000);
  std::printf("killed during the scroll: %s\n", LastMessage(scroll.log).c_str());
  ASSERT_TRUE(node.Start());
  EXPECT_EQ(Read(), loaded);

  // During the write-back, once the second round's first batch is being indexed (so the first
  // round's answer has come back: batches go one at a time): the batches that find no node fail
  // and are reported; the run goes to its end and says it is incomplete.
  auto write = RunThreadlink(
      {"-es", host_, "-index", index_, "-step", "1000", "-retry-for", "0"}, [&](const std::string& line) {
        if (line.find("msg=\"To update size ") == std::string::npos) return;
        const int64_t start = IndexedSoFar();
        for (int i = 0; i < 3000 && IndexedSoFar() <= start + 4999; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        node.Kill();
      });
  EXPECT_EQ(write.status, 3) << write.log.substr(write.log.size() > 3000 ? write.log.size() - 3000 : 0);
  EXPECT_THAT(Lines(write.log, "error"),
              ::testing::Contains(::testing::StartsWith("Post " + host_ + "/_bulk: ")));
  // At least the first round was confirmed; the rest failed.
  const size_t messages = loaded.size();
  std::smatch m;
  const std::string last = LastMessage(write.log);
  ASSERT_TRUE(std::regex_match(last, m, std::regex("Run incomplete: ([0-9]+) of " +
                                                   std::to_string(messages) +
                                                   " documents failed to be written")))
      << last;
  const size_t failed = std::stoul(m[1].str());
  EXPECT_GT(failed, 0u);
  EXPECT_LE(failed, messages - 2000) << "the first round holds the 2,000 and more top posts";
  std::printf("killed during the write-back: %s\n", LastMessage(write.log).c_str());
  ASSERT_TRUE(node.Start());
  const Docs partly = Read();
  ASSERT_EQ(partly.size(), loaded.size());
  for (const auto& [id, b] : loaded) {
    d2ad::ESDoc a = partly.at(id);
    if (!b.TopicID.empty()) {
      EXPECT_EQ(a.TopicID, b.TopicID) << id;
    }
    a.TopicID = b.TopicID;
    EXPECT_EQ(a, b) << id;  // whole, whatever was written before the kill
  }

  // On the kept data, a run repairs everything.
  auto done = RunThreadlink({"-es", host_, "-index", index_, "-step", "1000"});
  ASSERT_EQ(done.status, 0) << done.log.substr(0, 3000);
  ExpectRepaired(partly, Read());

  // A node that restarts while a run reads, as in a rolling restart: the run waits for it, reads
  // its scroll again from the first page (the node lost it), and ends well.
  ASSERT_EQ(Send("DELETE", "/" + index_, ""), 200);
  Load(12000, 18);
  const Docs fresh = Read();
  std::thread restart;
  auto ridden = RunThreadlink({"-es", host_, "-index", index_, "-step", "100"},
                              [&](const std::string& line) {
                                if (line.find("msg=\"Processing 100 documents\"") != std::string::npos &&
                                    !restart.joinable()) {
                                  node.Kill();
                                  restart = std::thread([&] { EXPECT_TRUE(node.Start()); });
                                }
                              });
  if (restart.joinable()) restart.join();
  ASSERT_EQ(ridden.status, 0) << ridden.log.substr(0, 3000);
  EXPECT_THAT(Lines(ridden.log, "warning"),
              ::testing::Contains(HasSubstr("reading its pages again from the first")));
  ExpectRepaired(fresh, Read());
}

}  // namespace
}  // namespace threadlink

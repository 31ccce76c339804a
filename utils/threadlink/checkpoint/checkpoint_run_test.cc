// Whole runs with -checkpoint against the stand-in index: what ends a run before anything is
// read, and when the file is saved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "checkpoint/file.h"
#include "testing/fake_index.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/run_program.h"
#include "testing/scratch_dir.h"

namespace threadlink {
namespace {

using test_support::FakeIndex;
using test_support::HttpServer;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::SmallThreads;

// The shard statistics of an index of one shard, as a node gives them.
const char kShardStats[] =
    R"({"indices":{"dide":{"shards":{"0":[{"routing":{"primary":true},"docs":{"count":20},)"
    R"("commit":{"user_data":{"history_uuid":"hist-0"}},)"
    R"("seq_no":{"max_seq_no":19,"local_checkpoint":19,"global_checkpoint":19}}]}}}})";

bool IsShardStats(const RecordedRequest& req) {
  return req.target.starts_with("/dide/_stats/docs?level=shards");
}

std::string Text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CheckpointRunTest : public ::testing::Test {
 protected:
  CheckpointRunTest() : dir_("checkpoint-run"), file_(dir_.path() + "/nightly.json") {}

  // A run against fake with -checkpoint and args; the stand-in answers the shard statistics
  // with kShardStats unless `answer` answers them (or what else it takes).
  test_support::ProgramRun RunWith(FakeIndex& fake, std::vector<std::string> args,
                                   std::function<std::optional<Reply>(const std::string&, const RecordedRequest&)> answer = nullptr) {
    fake.fault = [answer](const std::string& kind, int, const RecordedRequest& req) -> std::optional<Reply> {
      if (answer) {
        if (auto r = answer(kind, req)) return r;
      }
      if (IsShardStats(req)) return Reply{200, kShardStats};
      return std::nullopt;
    };
    server_ = std::make_unique<HttpServer>(fake.Handler());
    args.insert(args.begin(), {"-es", server_->url(), "-checkpoint", file_});
    return test_support::RunProgram(THREADLINK_BIN, args);
  }

  test_support::ScratchDir dir_;
  const std::string file_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(CheckpointRunTest, AFirstRunReadsEverythingAndSavesWhereTheShardsStood) {
  FakeIndex fake(SmallThreads(20));
  const auto run = RunWith(fake, {});
  ASSERT_EQ(run.status, 0) << run.log;
  const auto info = test_support::MessagesAt(run.log, "info");
  EXPECT_THAT(info, ::testing::Contains("No checkpoint in " + file_ + " yet: the whole index is read"));
  EXPECT_EQ(info.back(), "Saved the checkpoint in " + file_);
  // The marks come before the refresh, the refresh before the first page.
  const auto reqs = server_->requests();
  size_t stats = 0, refresh = 0, search = 0;
  for (size_t i = 0; i < reqs.size(); ++i) {
    if (IsShardStats(reqs[i])) stats = i;
    if (reqs[i].target.ends_with("/_refresh")) refresh = i;
    if (search == 0 && reqs[i].target.find("/_search?scroll=5m") != std::string::npos) search = i;
  }
  EXPECT_LT(stats, refresh);
  EXPECT_LT(refresh, search);
  EXPECT_EQ(fake.Stored().size(), 20u);
  auto saved = checkpoint::Load(file_);
  ASSERT_TRUE(saved.ok() && saved->has_value()) << saved.status().message();
  const checkpoint::ShardMark& mark = saved->value().indices.at(0).shards.at(0);
  EXPECT_EQ(saved->value().indices.at(0).index, "dide");
  EXPECT_EQ(mark.history_uuid, "hist-0");
  EXPECT_EQ(mark.seq_no, 19);
}

// Nothing is saved unless the run ended well: the next run starts from the file as it was.
TEST_F(CheckpointRunTest, TheFileIsKeptWhenTheRunDoesNotEndWell) {
  {
    FakeIndex fake(SmallThreads(20));
    fake.refuse = {"m7"};
    const auto run = RunWith(fake, {});
    EXPECT_EQ(run.status, 3) << run.log;
    EXPECT_FALSE(std::filesystem::exists(file_));
  }
  {
    FakeIndex fake(SmallThreads(20));
    const auto run = RunWith(fake, {"-dry-run"});
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_FALSE(std::filesystem::exists(file_));
  }
}

// A document that can never be written back is told and counted (status 3), but the marks move
// past it, as a follower's do: a failed write keeps them (above), this does not.
TEST_F(CheckpointRunTest, ADocumentThatCanNeverBeWrittenBackDoesNotHoldTheMarksBack) {
  auto archive = SmallThreads(20);
  archive.push_back({"odd", R"({"msgid":5,"repto":"","topicid":""})"});
  FakeIndex fake(archive);
  const auto run = RunWith(fake, {});
  EXPECT_EQ(run.status, 3) << run.log;
  EXPECT_THAT(test_support::MessagesAt(run.log, "error"),
              ::testing::Contains(::testing::HasSubstr("1 documents were left as they stand")));
  EXPECT_THAT(test_support::MessagesAt(run.log, "info"), ::testing::Contains("Saved the checkpoint in " + file_));
  auto saved = checkpoint::Load(file_);
  ASSERT_TRUE(saved.ok() && saved->has_value()) << saved.status().message();
  EXPECT_EQ(saved->value().indices.at(0).shards.at(0).seq_no, 19);
}

TEST_F(CheckpointRunTest, WhatEndsTheRunBeforeAnythingIsRead) {
  const std::string other = R"({"threadlink_checkpoint": 7, "indices": []})";
  struct Case {
    const char* name;
    std::string file;  // the file's text; empty: none
    std::function<std::optional<Reply>(const std::string&, const RecordedRequest&)> answer;
    std::string fatal;
  } cases[] = {
      {"a file of something else", "hello\n", nullptr,
       "The file " + file_ + " cannot be used as a checkpoint: it is not a checkpoint (invalid "
       "character 'h' looking for beginning of value at byte 0); nothing is read or written"},
      {"a checkpoint of another form", other, nullptr,
       "The file " + file_ + " cannot be used as a checkpoint: it is a checkpoint of another form "
       "(7), which this version does not read; nothing is read or written"},
      {"an engine without sequence numbers", "",
       [](const std::string& kind, const RecordedRequest&) -> std::optional<Reply> {
         if (kind == "root") return Reply{200, R"({"version":{"number":"6.6.2"}})"};
         return std::nullopt;
       },
       "Elasticsearch 6.6.2 numbers no writes (6.7 and later do): -checkpoint cannot tell what "
       "was written since; nothing is read or written"},
      {"shard statistics refused", "",
       [](const std::string&, const RecordedRequest& req) -> std::optional<Reply> {
         if (IsShardStats(req)) {
           return Reply{403, R"({"error":{"type":"security_exception","reason":"no monitor privilege"},"status":403})"};
         }
         return std::nullopt;
       },
       ""},
      {"a refresh refused", "",
       [](const std::string& kind, const RecordedRequest&) -> std::optional<Reply> {
         if (kind == "refresh") {
           return Reply{403, R"({"error":{"type":"security_exception","reason":"no refresh"},"status":403})"};
         }
         return std::nullopt;
       },
       ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file_);
    if (!c.file.empty()) std::ofstream(file_) << c.file;
    FakeIndex fake(SmallThreads(20));
    const auto run = RunWith(fake, {}, c.answer);
    EXPECT_EQ(run.status, 1) << c.name << "\n" << run.log;
    const auto fatal = test_support::MessagesAt(run.log, "fatal");
    ASSERT_EQ(fatal.size(), 1u) << c.name << "\n" << run.log;
    if (!c.fatal.empty()) {
      EXPECT_EQ(fatal[0], c.fatal) << c.name;
    }
    EXPECT_EQ(fake.Count("search") + fake.Count("bulk") + fake.Count("stats"), 0) << c.name;
    EXPECT_EQ(Text(file_), c.file) << c.name;
    if (!c.file.empty()) {
      EXPECT_TRUE(server_->requests().empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace threadlink

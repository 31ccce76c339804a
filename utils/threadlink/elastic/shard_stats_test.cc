#include "elastic/shard_stats.h"

#include <gtest/gtest.h>

namespace threadlink {
namespace {

// A copy's entry: primary or not, with the members a checkpoint needs.
std::string Copy(bool primary, const std::string& history, int64_t max, int64_t global, int64_t docs) {
  return R"({"routing":{"primary":)" + std::string(primary ? "true" : "false") +
         R"(},"docs":{"count":)" + std::to_string(docs) + R"(},"commit":{"user_data":{"history_uuid":")" +
         history + R"("}},"seq_no":{"max_seq_no":)" + std::to_string(max) +
         R"(,"local_checkpoint":)" + std::to_string(max) + R"(,"global_checkpoint":)" +
         std::to_string(global) + "}}";
}

TEST(ShardStatsTest, ThePrimaryOfEachShardByNumber) {
  // As a node gives it, shards out of order, a replica beside a primary, two indices.
  const std::string body = R"({"indices":{"dide-2":{"shards":{"1":[)" + Copy(false, "h1", 3, 2, 4) + "," +
                           Copy(true, "h1", 9, 8, 4) + R"(],"0":[)" + Copy(true, "h0", 0, 0, 1) +
                           R"(]}},"dide-1":{"shards":{"0":[)" + Copy(true, "g0", -1, -1, 0) + "]}}}}";
  auto got = ReadShardStats(body);
  ASSERT_TRUE(got.ok()) << got.status().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got.value()[0].index, "dide-1");
  ASSERT_EQ(got.value()[0].shards.size(), 1u);
  EXPECT_EQ(got.value()[0].shards[0].max_seq_no, -1);
  const IndexShards& two = got.value()[1];
  EXPECT_EQ(two.index, "dide-2");
  ASSERT_EQ(two.shards.size(), 2u);
  EXPECT_EQ(two.shards[0].shard, 0);
  EXPECT_EQ(two.shards[0].history_uuid, "h0");
  EXPECT_EQ(two.shards[1].shard, 1);
  EXPECT_EQ(two.shards[1].history_uuid, "h1");
  EXPECT_EQ(two.shards[1].max_seq_no, 9);
  EXPECT_EQ(two.shards[1].global_checkpoint, 8);
  EXPECT_EQ(two.shards[1].docs, 4);
}

TEST(ShardStatsTest, WhatCannotMakeACheckpoint) {
  struct Case {
    std::string body, error;
  } cases[] = {
      {"not json", "invalid character"},
      {"{}", "the shard statistics have no indices"},
      {R"({"indices":{"a":{"shards":{}}}})", "the shard statistics of a hold no shards"},
      {R"({"indices":{"a":{"shards":{"1":[)" + Copy(true, "h", 1, 1, 1) + "]}}}}",
       "the shard statistics of a have no shard 0"},
      {R"({"indices":{"a":{"shards":{"0":[)" + Copy(false, "h", 1, 1, 1) + "]}}}}",
       "the shard statistics of a shard 0 have no started primary copy"},
      {R"({"indices":{"a":{"shards":{"0":[{"routing":{"primary":true},"docs":{"count":1},"seq_no":{"max_seq_no":1,"global_checkpoint":1}}]}}}})",
       "the shard statistics of a shard 0 have no commit.user_data.history_uuid"},
      {R"({"indices":{"a":{"shards":{"0":[{"routing":{"primary":true},"docs":{"count":1},"commit":{"user_data":{"history_uuid":"h"}},"seq_no":{"max_seq_no":1}}]}}}})",
       "the shard statistics of a shard 0 have no seq_no.global_checkpoint"},
      {R"({"indices":{"a":{"shards":{"x":[]}}}})", "the shard statistics of a name a shard that is not a number"},
  };
  for (const auto& c : cases) {
    auto got = ReadShardStats(c.body);
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_NE(got.status().message().find(c.error), std::string::npos)
        << c.body << "\n" << got.status().message();
  }
}

}  // namespace
}  // namespace threadlink

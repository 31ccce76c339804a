#include "elastic/reread.h"

#include "elastic/answer.h"

#include <gtest/gtest.h>

namespace threadlink {
namespace {

using platform::Code;
using platform::Status;

TEST(RereadsTest, WhenAReadingIsReadAgainFromItsFirstPage) {
  struct Case {
    std::string name;
    int nodes;
    int retry_for;            // seconds
    std::vector<Code> failures;
    std::vector<bool> again;  // for each failure in turn
  } cases[] = {
      {"one node, tried once", 1, 0, {Code::kGateway, Code::kDropped}, {false, false}},
      {"a lost answer, while retrying", 1, 300,
       {Code::kGateway, Code::kDropped, Code::kNoAnswer, Code::kGateway}, {true, true, true, true}},
      {"what reading again does not mend", 1, 300,
       {Code::kNotFound, Code::kOther, Code::kUnreadable, Code::kOverloaded}, {false, false, false, false}},
      {"a scroll the server lost, a few times", 1, 300,
       {Code::kNoCursor, Code::kNoCursor, Code::kNoCursor, Code::kNoCursor}, {true, true, true, false}},
      {"several nodes: once for anything", 3, 0, {Code::kOther, Code::kOther}, {true, false}},
      {"several nodes, retrying", 3, 300, {Code::kOther, Code::kGateway}, {true, true}},
  };
  for (const Case& c : cases) {
    Conf conf;
    conf.Nodes = c.nodes;
    conf.RetryFor = std::chrono::seconds(c.retry_for);
    Rereads rereads(conf);
    for (size_t i = 0; i < c.failures.size(); ++i) {
      EXPECT_EQ(rereads.Again(Status::Error(c.failures[i], "x")), c.again[i]) << c.name << " #" << i;
    }
  }
}

// A request that gave up has spent the bound already: its reading is not read again.
TEST(RereadsTest, NotOnceARequestHasGivenUp) {
  Conf conf;
  conf.RetryFor = std::chrono::seconds(300);
  conf.Weather = std::make_shared<platform::http::Weather>();
  Rereads rereads(conf);
  EXPECT_TRUE(rereads.Again(Status::Error(Code::kGateway, "x")));
  conf.Weather->GiveUp();
  EXPECT_FALSE(rereads.Again(Status::Error(Code::kGateway, "x")));
}

// A search whose contexts died with a node can never pass, whatever the status it comes with.
TEST(ClassifyAnswerTest, WhatAnAnswerStandsFor) {
  const std::string all_failed =
      R"({"error":{"root_cause":[{"type":"no_shard_available_action_exception","reason":null},)"
      R"({"type":"search_context_missing_exception","reason":"No search context found"}],)"
      R"("type":"search_phase_execution_exception","reason":"all shards failed"},"status":503})";
  struct Case {
    long status;
    std::string body;
    Code code;
  } cases[] = {
      {200, R"({"hits":{}})", Code::kOk},
      {503, all_failed, Code::kNoCursor},
      {404, R"({"error":{"type":"search_context_missing_exception"},"status":404})", Code::kNoCursor},
      {404, R"({"error":{"type":"index_not_found_exception"},"status":404})", Code::kNoIndex},
      {404, R"({"error":"no handler"})", Code::kNotFound},
      {503, "<html>503 Service Unavailable</html>", Code::kGateway},
      {429, R"({"error":{"type":"es_rejected_execution_exception"},"status":429})", Code::kOverloaded},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyAnswer(c.status, c.body), c.code) << c.body;
}

}  // namespace
}  // namespace threadlink

// What the end-to-end tests of repeat runs (-changes-only, -checkpoint) look at: the threads
// of an index, and which documents a run wrote, seen in their versions.
#pragma once

#include <regex>
#include <set>

#include "e2e_fixture.h"

namespace threadlink {

// The messages grouped by topic, each group by its members' _ids.
inline std::set<std::set<std::string>> Threads(const Docs& docs) {
  std::map<std::string, std::set<std::string>> by_topic;
  for (const auto& [id, d] : docs) by_topic[d.TopicID].insert(id);
  std::set<std::set<std::string>> out;
  for (const auto& [t, ids] : by_topic) out.insert(ids);
  return out;
}

class RepeatRunTest : public E2ETest {
 protected:
  // Every document's _version, by _id (the index holds at most 10,000).
  std::map<std::string, int64_t> Versions(const std::string& index) {
    Send("POST", "/" + index + "/_refresh", "");
    auto r = client_.Do({"POST",
                         host_ + "/" + index +
                             "/_search?size=10000&version=true&filter_path=hits.hits._id,hits.hits._version",
                         R"({"query":{"match_all":{}}})", true, {{"Content-Type", "application/json"}}});
    std::map<std::string, int64_t> out;
    if (!r.ok()) {
      ADD_FAILURE() << r.status().message();
      return out;
    }
    static const std::regex hit(R"re("_id":"((?:[^"\\]|\\.)*)","_version":([0-9]+))re");
    for (std::sregex_iterator it(r->body.begin(), r->body.end(), hit), end; it != end; ++it) {
      d2ad::ESRes res;
      d2ad::ReadESRes("{\"_scroll_id\":\"" + (*it)[1].str() + "\"}", &res);
      out[res.ScrollID] = std::stoll((*it)[2].str());
    }
    return out;
  }

  // Runs threadlink on index with args; expects status 0.
  test_support::ProgramRun Repair(const std::string& index, std::vector<std::string> args) {
    args.insert(args.begin(), {"-es", host_, "-index", index, "-step", "500"});
    auto r = RunThreadlink(args);
    EXPECT_EQ(r.status, 0) << r.log.substr(0, 3000);
    return r;
  }

  // The _ids whose version moved between two readings.
  static std::set<std::string> Written(const std::map<std::string, int64_t>& before,
                                       const std::map<std::string, int64_t>& after) {
    std::set<std::string> out;
    for (const auto& [id, v] : after) {
      auto b = before.find(id);
      if (b == before.end() || b->second != v) out.insert(id);
    }
    return out;
  }
};

}  // namespace threadlink

// Puts a sample archive into an index, or summarises the thread structure of an index.
//
//   sample_archive load URL INDEX MESSAGES [SEED [SHARDS REPLICAS]]
//   sample_archive summary URL INDEX
#include <cstdio>
#include <cstdlib>
#include <string>

#include "d2ad/json.h"
#include "platform/url.h"
#include "testing/archive.h"

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  auto& client = platform::http::Default();
  if (cmd == "load" && argc >= 5) {
    const size_t n = std::strtoull(argv[4], nullptr, 10);
    const uint64_t seed = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1;
    auto docs = test_support::GenerateArchive(n, seed);
    const int shards = argc > 7 ? std::atoi(argv[6]) : 1, replicas = argc > 7 ? std::atoi(argv[7]) : 0;
    platform::Status s = test_support::LoadArchive(client, argv[2], argv[3], docs, shards, replicas);
    if (!s.ok()) {
      std::fprintf(stderr, "sample_archive: %s\n", s.message().c_str());
      return 1;
    }
    size_t bytes = 0;
    for (const auto& d : docs) bytes += d2ad::ToJSON(d).size();
    std::printf("loaded %zu messages, %zu bytes of _source\n", docs.size(), bytes);
    return 0;
  }
  if (cmd == "summary" && argc >= 4) {
    // What was written last is searchable only after a refresh.
    client.Do({"POST", std::string(argv[2]) + "/" + platform::url::PathSegment(argv[3]) + "/_refresh",
               "", true, {}});
    auto docs = test_support::ReadIndex(client, argv[2], argv[3]);
    if (!docs.ok()) {
      std::fprintf(stderr, "sample_archive: %s\n", docs.status().message().c_str());
      return 1;
    }
    const auto s = test_support::Summarise(docs.value());
    std::printf(
        "messages %zu\ntop posts %zu (with a topic %zu)\nreplies %zu (with a topic %zu)\n"
        "broken chains %zu\n",
        s.messages, s.top_posts, s.top_posts_with_topic, s.replies, s.replies_with_topic,
        s.broken_chains);
    return 0;
  }
  std::fprintf(stderr,
               "usage: sample_archive load URL INDEX MESSAGES [SEED [SHARDS REPLICAS]]\n"
               "       sample_archive summary URL INDEX\n");
  return 2;
}

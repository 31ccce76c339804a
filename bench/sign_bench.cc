// The cost of signing requests for an AWS-managed cluster (platform/aws/sigv4.h), per call: a bulk
// request of 5,000 entries of a generated archive (about 5 MB) and a small search, each split into
// what hashing the body takes and what the rest of the signature takes, and what a run over
// 100,000 messages would spend on them.
//
//   sign_bench
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/timing.h"
#include "d2ad/json.h"
#include "platform/aws/sigv4.h"
#include "testing/archive.h"

namespace {

// Microseconds a call of f.
template <typename F>
double MicrosPerCall(F&& f) {
  return bench::SecondsPerRun(f) * 1e6;
}

// A bulk body as the write-back sends it, an action line and a whole document a message, of
// `entries` messages of the generated archive that are about 1 KB as JSON.
std::string BulkBody(size_t entries) {
  std::string body;
  size_t taken = 0;
  for (const auto& doc : test_support::GenerateArchive(entries * 8, 7)) {
    const std::string json = d2ad::ToJSON(doc);
    if (json.size() < 800 || json.size() > 1200) continue;
    body += "{ \"index\": { \"_index\": \"archive\", \"_id\": \"";
    body += doc.MsgID;
    body += "\", \"if_seq_no\": 12345, \"if_primary_term\": 1 }}\n";
    body += json;
    body += '\n';
    if (++taken == entries) break;
  }
  return body;
}

volatile size_t g_sink;

}  // namespace

int main() {
  using platform::aws::Credentials;
  const Credentials creds{"ASIAIOSFODNN7EXAMPLE",
                          "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                          std::string(800, 'T'),
                          {}};  // a session token of a usual length
  const platform::aws::Scope scope{"eu-west-1", "es"};
  const std::string host = "https://search-archive-abc123.eu-west-1.es.amazonaws.com";
  const auto now = std::chrono::system_clock::now();

  const std::string bulk = BulkBody(5000);
  const std::string search =
      R"({"size":500,"sort":["_doc"],"query":{"range":{"date":{"gte":"2024-01-01"}}},)"
      R"("_source":["msgid","repto","topicid","subject","date"]})";
  struct Kind {
    const char* name;
    platform::http::Request req;
  } kinds[] = {
      {"bulk, 5,000 entries",
       {"POST", host + "/archive/_bulk", bulk, true, {{"Content-Type", "application/x-ndjson"}}}},
      {"search",
       {"POST",
        host + "/archive/_search?scroll=1m&size=500",
        search,
        true,
        {{"Content-Type", "application/json"}}}},
  };

  std::printf("%-22s %10s %12s %12s %14s %10s\n", "signing", "bytes", "us a call", "hash alone",
              "without body", "MB/s");
  double per_call[2] = {0, 0};
  for (size_t i = 0; i < 2; ++i) {
    const Kind& k = kinds[i];
    const double total = MicrosPerCall([&] {
      auto h = platform::aws::Sign(k.req, creds, scope, now);
      g_sink = h.ok() ? h.value()[0].second.size() : 0;
    });
    const double hash =
        MicrosPerCall([&] { g_sink = platform::aws::Sha256Hex(k.req.body).size(); });
    platform::http::Request bare = k.req;
    bare.body = {};
    const double rest = MicrosPerCall([&] {
      auto h = platform::aws::Sign(bare, creds, scope, now);
      g_sink = h.ok() ? h.value()[0].second.size() : 0;
    });
    per_call[i] = total;
    std::printf("%-22s %10zu %12.1f %12.1f %14.1f %10.0f\n", k.name, k.req.body.size(), total, hash,
                rest, static_cast<double>(k.req.body.size()) / total);
  }
  // A first run over 100,000 messages writes them all: 20 bulk requests of 5,000, and reads them
  // in 200 pages of 500.
  const double run_ms = (20 * per_call[0] + 200 * per_call[1]) / 1000;
  std::printf("a run over 100,000 messages, all written: %.1f ms of signing (%.2f us a message)\n",
              run_ms, run_ms * 1000 / 100000);
  return 0;
}

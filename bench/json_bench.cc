// Decoding search answers and writing documents: our codec beside RapidJSON on the same bytes.
//
//   json_bench            prints MB/s for each and the ratios
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "d2ad/json.h"
#include "testing/archive.h"
#include "testing/fake_index.h"

namespace {

// A search answer of n hits whose bodies are 1 to 4 KB, a part of them non-ASCII.
std::string Answer(size_t n, std::vector<d2ad::ESDoc>* docs) {
  // Three messages are drawn for each hit wanted, since the size test below drops some; if too few
  // pass, the answer holds fewer than n hits.
  auto archive = test_support::GenerateArchive(n * 3, 99);
  std::vector<test_support::StoredDoc> hits;
  for (auto& d : archive) {
    if (d.Message.size() < 1000 || d.Message.size() > 4000) continue;
    hits.push_back({d.MsgID, d2ad::ToJSON(d)});
    docs->push_back(d);
    if (hits.size() == n) break;
  }
  return test_support::SearchAnswer(hits, "DnF1ZXJ5VGhlbkZldGNoBQAAAAAAAAAB");
}

// MB/s over `bytes` a run of f.
template <typename F>
double Rate(size_t bytes, F&& f) {
  // Megabytes here are 10^6 bytes: 2,000,000 bytes at 0.004 s a run give 500 MB/s.
  return static_cast<double>(bytes) / bench::SecondsPerRun(f) / 1e6;
}

// Hands out a string as consecutive views of at most size bytes, without copying, so the string
// must outlive both the source and its pieces.
class Chunks : public platform::ByteSource {
 public:
  Chunks(const std::string& s, size_t size) : s_(s), size_(size) {}
  platform::Status Next(std::string_view* chunk) override {
    // The last piece is cut to what is left: 300 bytes in pieces of 128 come as 128, 128 and 44.
    // After that each call gives an empty piece with an OK status.
    const size_t n = std::min(size_, s_.size() - pos_);
    *chunk = std::string_view(s_).substr(pos_, n);
    pos_ += n;
    return platform::Status::OK();
  }

 private:
  const std::string& s_;
  size_t size_, pos_ = 0;
};

// Each timed run stores a result here; a volatile store must be carried out, so the compiler
// cannot drop the value as unused.
volatile size_t g_sink;

}  // namespace

int main() {
  std::printf("%-34s %10s %10s %10s %8s\n", "decoding a search answer", "bytes", "ours MB/s",
              "rapidjson", "ratio");
  for (size_t n : {100, 1000}) {
    std::vector<d2ad::ESDoc> docs;
    const std::string body = Answer(n, &docs);
    const double ours = Rate(body.size(), [&] {
      d2ad::ESRes res;
      d2ad::ReadESRes(body, &res);
      g_sink = res.Hits.Hits.size();
    });
    const double stream = Rate(body.size(), [&] {
      d2ad::ESRes res;
      // A source cannot be rewound, so each run builds its own.
      Chunks src(body, 128 * 1024);
      d2ad::ReadESRes(src, &res);
      g_sink = res.Hits.Hits.size();
    });
    // This Parse leaves body unmodified, so each run reads the same bytes.
    const double rj = Rate(body.size(), [&] {
      rapidjson::Document d;
      d.Parse(body.data(), body.size());
      g_sink = d["hits"]["hits"].Size();
    });
    std::printf("%-34s %10zu %10.0f %10.0f %8.2f\n",
                (std::to_string(n) + " hits, whole body").c_str(), body.size(), ours, rj,
                ours / rj);
    // The RapidJSON figure is again the whole-body one; only our reader is timed on pieces.
    std::printf("%-34s %10zu %10.0f %10.0f %8.2f\n",
                (std::to_string(n) + " hits, 128 KB pieces").c_str(), body.size(), stream, rj,
                stream / rj);
    if (n == 1000) {
      size_t bytes = 0;
      // Both writers are rated over the size of our output, so the ratio compares their times
      // alone, even where their escaping differs in length.
      for (const auto& d : docs) bytes += d2ad::ToJSON(d).size();
      std::string out;
      const double w = Rate(bytes, [&] {
        // Clearing keeps the capacity in practice, so later runs seldom allocate.
        out.clear();
        for (const auto& d : docs) d2ad::AppendJSON(&out, d);
        g_sink = out.size();
      });
      // RapidJSON writing the same twelve strings per document.
      const double rw = Rate(bytes, [&] {
        rapidjson::StringBuffer sb;
        rapidjson::Writer<rapidjson::StringBuffer> wr(sb);
        for (const auto& d : docs) {
          wr.StartObject();
          // Values and keys are paired by position: a field added or moved in one array needs the
          // same change in the other, and in the loop's bound.
          const std::string* f[] = {&d.Echo,    &d.Subg,    &d.To,      &d.Author,
                                    &d.Message, &d.Date,    &d.MsgID,   &d.Tags,
                                    &d.Repto,   &d.Address, &d.TopicID, &d.Misplaced};
          const char* k[] = {"echo",  "subg", "to",    "author",  "message", "date",
                             "msgid", "tags", "repto", "address", "topicid", "misplaced"};
          for (int i = 0; i < 12; ++i) {
            wr.Key(k[i]);
            wr.String(f[i]->data(), static_cast<rapidjson::SizeType>(f[i]->size()));
          }
          wr.EndObject();
        }
        g_sink = sb.GetSize();
      });
      std::printf("\n%-34s %10s %10s %10s %8s\n", "writing documents", "bytes", "ours MB/s",
                  "rapidjson", "ratio");
      std::printf("%-34s %10zu %10.0f %10.0f %8.2f\n", "1000 documents", bytes, w, rw, w / rw);
    }
  }
  return 0;
}

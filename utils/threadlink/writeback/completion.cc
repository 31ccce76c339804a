/*
 * Replaces documents that were read lean with their full content, fetched by multi-get in batches,
 * and reports one outcome per document in the order of the input. Documents that are not lean pass
 * through untouched as kWhole. A fetched document is used only if its sequence number and primary
 * term still equal those held from the earlier read. The caller's FiledDoc objects are changed in
 * place, while the texts cut for them go back in the returned Completion.
 */
#include "writeback/completion.h"

#include "d2ad/json.h"
#include "platform/log.h"
#include "threads/container.h"
#include "elastic/rate_limit.h"

namespace threadlink {
namespace {

namespace log = platform::log;

constexpr size_t kBatch = 1000;  // documents per multi-get request
// Caps the per-document errors logged over the whole call, not per batch; outcomes are recorded
// for every failure regardless.
constexpr size_t kReasonsShown = 5;

}  // namespace

Completion FetchWhole(Conf& conf, std::vector<FiledDoc*>& docs, const std::function<bool()>& stop) {
  Completion done;
  done.outcome.assign(docs.size(), WholeFetch::kWhole);
  // Maps a position in keys to one in docs: if only docs 1 and 2 are lean, this holds {1, 2} and
  // keys[0] belongs to docs[1].
  std::vector<size_t> lean;  // of docs
  std::vector<ConflictKey> keys;
  for (size_t i = 0; i < docs.size(); ++i) {
    const FiledDoc& d = *docs[i];
    if (!d.lean) continue;
    lean.push_back(i);
    keys.push_back(ConflictKey{d.node, std::string(d.id), std::string(d.index), std::string(d.routing)});
  }
  std::vector<std::string> reasons;
  auto fail = [&](size_t k, const std::string& why) {
    done.outcome[lean[k]] = WholeFetch::kFailed;
    if (reasons.size() < kReasonsShown) reasons.push_back("Document " + keys[k].id + " cannot be fetched whole: " + why);
  };
  // With 2500 keys the batches start at 0, 1000 and 2000, and the last one counts 500.
  for (size_t from = 0; from < keys.size(); from += kBatch) {
    const size_t count = std::min(kBatch, keys.size() - from);
    std::vector<d2ad::MGetDoc> got;
    platform::Status s;
    if (!Pace(conf.Rate.get(), static_cast<int64_t>(count), stop)) {
      s = platform::Status::Error("the run was stopped");
    } else {
      s = MultiGet(conf, keys, from, count, &got);
    }
    if (!s.ok()) {
      log::Error("Fetching " + std::to_string(count) + " documents whole failed: " + s.message());
      // A failed or stopped batch marks only its own documents; the loop goes on to the next
      // batch.
      for (size_t k = from; k < from + count; ++k) done.outcome[lean[k]] = WholeFetch::kFailed;
      continue;
    }
    for (size_t k = from; k < from + count; ++k) {
      FiledDoc& doc = *docs[lean[k]];
      // Answers are matched to keys by position, so a short answer leaves its last keys without
      // one.
      if (k - from >= got.size()) {
        fail(k, "the answer does not account for it");
        continue;
      }
      d2ad::MGetDoc& g = got[k - from];
      if (!g.Error.empty()) {
        fail(k, g.Error);
        continue;
      }
      if (!g.Found) {
        done.outcome[lean[k]] = WholeFetch::kDeleted;
        continue;
      }
      d2ad::Hit& hit = g.Doc;
      // Another version than the one read: what the run decided may not hold for it.
      if (hit.SeqNo != doc.seq_no || hit.PrimaryTerm != doc.primary_term) {
        done.outcome[lean[k]] = WholeFetch::kChanged;
        continue;
      }
      if (!hit.HasSource) {
        fail(k, "it came without its _source");
        continue;
      }
      d2ad::ESDoc& now = hit.Source;
      // Reached only with a matching version and a source, so documents that failed, changed or
      // were deleted stay lean.
      doc.lean = false;
      if (now.Odd == 0) {
        done.texts.emplace_back();
        const FiledDoc whole = CutAroundTopic(&now, &done.texts.back());
        doc.head = whole.head;
        doc.tail = whole.tail;
      } else if (!now.TopicID.empty()) {
        done.outcome[lean[k]] = WholeFetch::kStays;  // it keeps the topic it holds
      } else {
        done.outcome[lean[k]] = WholeFetch::kPartial;
        doc.partial = true;
        log::Warning("Document " + keys[k].id + " holds fields that are not text (its " + now.OddField +
                     "): it gets its topic by a partial update, its other fields are not written");
      }
    }
  }
  for (const std::string& r : reasons) log::Error(r);
  return done;
}

}  // namespace threadlink

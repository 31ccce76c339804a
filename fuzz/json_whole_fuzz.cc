// The reader on whole bodies: never crashes, and every document it reads is written and read
// back unchanged, but for a document with fields that hold no text (ESDoc::Odd), which is never
// written back through its record. Read again keeping the sources in the written form, it gives
// the same answer: each hit taken as its bytes holds exactly what writing its document gives,
// and every field but the message as decoded, whether or not the sources that held \ufffd
// escapes get their written forms made. Skimmed, a hit laid out as the written form holds its
// message id, parent and topic as decoded.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "d2ad/json.h"
#include "testing/fake_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  d2ad::ESRes res;
  std::string server_error;
  const platform::Status status = d2ad::ReadESRes(in, &res, &server_error);
  for (const auto& hit : res.Hits.Hits) {
    if (hit.Source.Odd != 0) continue;
    const std::string json = d2ad::ToJSON(hit.Source);
    if (test_support::ParseDoc(json) != hit.Source) std::abort();
  }

  // Kept as written with and without a store for the written forms of sources that held
  // \ufffd escapes.
  for (const bool with_normal : {false, true}) {
    d2ad::ESRes kept;
    std::string kept_error, normal;
    const platform::Status kept_status = d2ad::ReadESRes(
        in, &kept, &kept_error, {.keep_written = true, .normal = with_normal ? &normal : nullptr});
    if (kept_status.message() != status.message() || kept_error != server_error ||
        kept.Hits.Hits.size() != res.Hits.Hits.size() || kept.ScrollID != res.ScrollID) {
      std::abort();
    }
    for (size_t i = 0; i < res.Hits.Hits.size(); ++i) {
      const d2ad::Hit& a = res.Hits.Hits[i];
      d2ad::Hit b = kept.Hits.Hits[i];
      if (!b.Written.empty()) {
        if (d2ad::ToJSON(a.Source) != b.Written || !b.Source.Message.empty()) std::abort();
        std::string topic;
        d2ad::AppendJSONString(&topic, a.Source.TopicID);
        if (b.Written.substr(b.WrittenTopicFrom, b.WrittenTopicTo - b.WrittenTopicFrom) != topic) {
          std::abort();
        }
        b.Source.Message = a.Source.Message;
      }
      if (b.Source != a.Source || b.HasSource != a.HasSource || b.ID != a.ID) std::abort();
    }
  }

  // Skimmed where the layout allows (every topic accepted): the same answer, each hit skimmed
  // holding its message id, parent and topic as decoded and nothing else; the others as kept.
  d2ad::ESRes skimmed;
  std::string skimmed_error;
  const uint16_t asked = (1u << d2ad::ESDoc::kMsgID) | (1u << d2ad::ESDoc::kRepto) | (1u << d2ad::ESDoc::kTopicID);
  const platform::Status skimmed_status = d2ad::ReadESRes(
      in, &skimmed, &skimmed_error,
      {.keep_written = true, .decoded = asked, .skim = [](std::string_view) { return true; }});
  if (skimmed_status.message() != status.message() || skimmed_error != server_error ||
      skimmed.Hits.Hits.size() != res.Hits.Hits.size()) {
    std::abort();
  }
  for (size_t i = 0; i < res.Hits.Hits.size(); ++i) {
    const d2ad::ESDoc& a = res.Hits.Hits[i].Source;
    const d2ad::Hit& b = skimmed.Hits.Hits[i];
    if (b.Skimmed.empty()) {
      if (!b.Written.empty() || b.Source != a) std::abort();  // nothing in the layout: decoded
      continue;
    }
    d2ad::ESDoc want;
    want.MsgID = a.MsgID;
    want.Repto = a.Repto;
    want.TopicID = a.TopicID;
    if (!b.Written.empty() || b.Source != want) std::abort();
  }
  return 0;
}

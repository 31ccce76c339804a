// The reader on whole bodies: never crashes, and every document it reads is written and read
// back unchanged, but for a document with fields that hold no text (ESDoc::Odd), which is never
// written back through its record.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "d2ad/json.h"
#include "testing/fake_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  d2ad::ESRes res;
  std::string server_error;
  d2ad::ReadESRes(in, &res, &server_error);
  for (const auto& hit : res.Hits.Hits) {
    if (hit.Source.Odd != 0) continue;
    const std::string json = d2ad::ToJSON(hit.Source);
    if (test_support::ParseDoc(json) != hit.Source) std::abort();
  }
  return 0;
}

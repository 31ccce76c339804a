// The bulk entry writer: an entry is exactly two lines, its document line reads back as the
// document (with bytes that are not UTF-8 replaced), and its _id reads back as the id.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "d2ad/json.h"
#include "platform/utf8.h"
#include "writeback/entries.h"
#include "testing/fake_index.h"

namespace {

std::string Repaired(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto d = platform::utf8::DecodeRune(s, i);
    if (d.valid) {
      out.append(s, i, d.width);
    } else {
      out.append("\xef\xbf\xbd");
    }
    i += d.width;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string parts[15];
  size_t k = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && k < 14) {
      ++k;
    } else {
      parts[k].push_back(static_cast<char>(data[i]));
    }
  }
  d2ad::ESDoc doc;
  std::string* fields[] = {&doc.Echo,  &doc.Subg, &doc.To,    &doc.Author,  &doc.Message, &doc.Date,
                           &doc.MsgID, &doc.Tags, &doc.Repto, &doc.Address, &doc.TopicID, &doc.Misplaced};
  for (int i = 0; i < 12; ++i) *fields[i] = parts[i];
  const std::string& id = parts[12];
  threadlink::EntryWriter writer(parts[13], parts[14]);
  std::string entry;
  writer.Append(&entry, id, doc);
  const size_t first = entry.find('\n');
  if (first == std::string::npos || entry.find('\n', first + 1) != entry.size() - 1) std::abort();
  d2ad::ESDoc want = doc;
  for (std::string* f : {&want.Echo, &want.Subg, &want.To, &want.Author, &want.Message, &want.Date,
                         &want.MsgID, &want.Tags, &want.Repto, &want.Address, &want.TopicID,
                         &want.Misplaced}) {
    *f = Repaired(*f);
  }
  const std::string line = entry.substr(first + 1, entry.size() - first - 2);
  if (test_support::ParseDoc(line) != want) std::abort();
  // The action line: the fixed prefix, the _id as a JSON string, " }}".
  std::string prefix = "{ \"index\": { \"_index\": ";
  d2ad::AppendJSONString(&prefix, parts[13]);
  prefix += ", \"_type\": ";
  d2ad::AppendJSONString(&prefix, parts[14]);
  prefix += ", \"_id\": ";
  const std::string action = entry.substr(0, first);
  if (!action.starts_with(prefix) || !action.ends_with(" }}")) std::abort();
  const std::string value = action.substr(prefix.size(), action.size() - prefix.size() - 3);
  d2ad::ESRes r;
  if (!d2ad::ReadESRes("{\"_scroll_id\":" + value + "}", &r).ok() || r.ScrollID != Repaired(id)) {
    std::abort();
  }
  return 0;
}

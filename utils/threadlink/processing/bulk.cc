#include "processing/bulk.h"

#include "d2ad/json.h"
#include "d2ad/json_reader.h"
#include "platform/log.h"
#include "processing/container.h"

namespace threadlink {
namespace {

namespace log = platform::log;
using platform::Status;

constexpr size_t kBatchEntries = 4999;
constexpr size_t kReasonsShown = 5;

void ReadError(d2ad::JsonReader& r, FailedEntry* f) {
  const char c = r.Peek();
  if (c == '"') {
    r.ReadText(&f->reason, "error");
    return;
  }
  if (c != '{') {
    r.Skip();
    return;
  }
  std::string type, reason;
  r.ReadObject([&](std::string_view key) {
    if (key == "type" && r.Peek() == '"') {
      r.ReadText(&type, "error.type");
      return true;
    }
    if (key == "reason" && r.Peek() == '"') {
      r.ReadText(&reason, "error.reason");
      return true;
    }
    return false;
  });
  f->reason = type.empty() ? reason : type + ": " + reason;
  if (f->reason.empty()) f->reason = "error";
}

// Sends one batch and reports what failed. `ids` are the _ids of its entries, in order.
void SendBatch(Conf& conf, const std::string& body, const std::vector<std::string>& ids) {
  auto answer = conf.doRequest("POST", conf.ES.Host + "/_bulk", body);
  if (!answer.ok()) {
    log::Error(answer.status());
    return;
  }
  if (ids.empty()) return;  // the empty closing batch: the server refuses it, which is expected
  const auto& resp = answer.value();
  auto failures = ReadBulkFailures(resp.body);
  if (resp.status >= 300 || !failures.ok()) {
    std::string shown = resp.body.substr(0, 300);
    log::Error("Bulk request of " + std::to_string(ids.size()) +
               " entries failed: the server answered " + std::to_string(resp.status) + ": " +
               (failures.ok() ? shown : failures.status().message() + ": " + shown));
    return;
  }
  const auto& failed = failures.value();
  if (failed.empty()) return;
  log::Error("Bulk request: " + std::to_string(failed.size()) + " of " +
             std::to_string(ids.size()) + " entries failed");
  for (size_t i = 0; i < failed.size() && i < kReasonsShown; ++i) {
    const FailedEntry& f = failed[i];
    // The server names the entry; its position in the batch names it otherwise.
    const std::string& id = !f.id.empty() || f.position >= ids.size() ? f.id : ids[f.position];
    log::Error("Entry " + id + " failed with status " + std::to_string(f.status) + ": " + f.reason);
  }
}

}  // namespace

EntryWriter::EntryWriter(std::string_view index, std::string_view type) {
  prefix_ = "{ \"index\": { \"_index\": ";
  d2ad::AppendJSONString(&prefix_, index);
  prefix_ += ", \"_type\": ";
  d2ad::AppendJSONString(&prefix_, type);
  prefix_ += ", \"_id\": ";
}

void EntryWriter::Append(std::string* out, std::string_view id, const d2ad::ESDoc& doc) const {
  out->append(prefix_);
  d2ad::AppendJSONString(out, id);
  out->append(" }}\n");
  d2ad::AppendJSON(out, doc);
  out->push_back('\n');
}

platform::Result<std::vector<FailedEntry>> ReadBulkFailures(std::string_view body) {
  std::vector<FailedEntry> failed;
  d2ad::JsonReader r(body);
  size_t position = 0;
  if (r.ExpectObject("the bulk answer")) {
    r.ReadObject([&](std::string_view key) {
      if (key != "items") return false;
      bool was_null;
      if (!r.ExpectArray("items", &was_null)) return true;
      r.ReadArray([&] {
        FailedEntry f;
        f.position = position++;
        bool has_error = false;
        if (r.ExpectObject("items[]")) {
          r.ReadObject([&](std::string_view) {  // the action: index, create, update, delete
            if (!r.ExpectObject("items[].action")) return true;
            r.ReadObject([&](std::string_view field) {
              if (field == "status") {
                r.ReadInt64(&f.status, "items[].status");
                return true;
              }
              if (field == "_id") {
                r.ReadText(&f.id, "items[]._id");
                return true;
              }
              if (field == "error") {
                has_error = true;
                ReadError(r, &f);
                return true;
              }
              return false;
            });
            return true;
          });
        }
        if (has_error || f.status >= 300) failed.push_back(std::move(f));
      });
      return true;
    });
  }
  if (Status s = r.Finish(); !s.ok()) return s;
  return failed;
}

void UpdateDocs(Conf& conf, Container& con) {
  const EntryWriter writer(conf.ES.Index, conf.ES.Type);
  std::string body;
  std::vector<std::string> ids;
  ids.reserve(kBatchEntries);
  for (const auto& [key, doc] : con.ToUpdate.Map) {
    if (!ids.empty()) body.push_back('\n');
    // The document goes back under the _id it was read from.
    const std::string& id = doc->ID.empty() ? key : doc->ID;
    writer.Append(&body, id, doc->Doc);
    ids.push_back(id);
    if (ids.size() >= kBatchEntries) {
      SendBatch(conf, body, ids);
      body.clear();
      ids.clear();
    }
  }
  SendBatch(conf, body, ids);
}

}  // namespace threadlink

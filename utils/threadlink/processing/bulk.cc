#include "processing/bulk.h"

#include <thread>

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

// The entries of one batch: their text joined by line feeds, and where each begins; their ids,
// one after the other in one text.
class Batch {
 public:
  void Add(std::string_view entry, std::string_view id) {
    if (!starts_.empty()) body_.push_back('\n');
    starts_.push_back(body_.size());
    body_.append(entry);
    AddID(id);
  }
  // Renders the entry for doc straight into the body.
  void Add(const EntryWriter& writer, std::string_view id, const d2ad::ESDoc& doc) {
    if (!starts_.empty()) body_.push_back('\n');
    starts_.push_back(body_.size());
    writer.Append(&body_, id, doc);
    AddID(id);
  }
  std::string_view Entry(size_t k) const {
    const size_t end = k + 1 < starts_.size() ? starts_[k + 1] - 1 : body_.size();
    return std::string_view(body_).substr(starts_[k], end - starts_[k]);
  }
  void Clear() {
    body_.clear();
    starts_.clear();
    ids_.clear();
    id_ends_.clear();
  }
  size_t size() const { return starts_.size(); }
  const std::string& body() const { return body_; }
  std::string_view id(size_t k) const {
    const size_t from = k == 0 ? 0 : id_ends_[k - 1];
    return std::string_view(ids_).substr(from, id_ends_[k] - from);
  }

 private:
  void AddID(std::string_view id) {
    ids_.append(id);
    id_ends_.push_back(ids_.size());
  }

  std::string body_;
  std::vector<size_t> starts_;
  std::string ids_;
  std::vector<size_t> id_ends_;
};

void ReportFailures(const std::vector<FailedEntry>& failed, size_t entries) {
  if (failed.empty()) return;
  log::Error("Bulk request: " + std::to_string(failed.size()) + " of " + std::to_string(entries) +
             " entries failed");
  for (size_t i = 0; i < failed.size() && i < kReasonsShown; ++i) {
    const FailedEntry& f = failed[i];
    log::Error("Entry " + f.id + " failed with status " + std::to_string(f.status) + ": " +
               f.reason);
  }
}

// Sends one batch and reports what failed. Entries that an overloaded server rejects (status
// 429) are sent again, only those, after growing pauses; so is a whole batch answered 429.
void SendBatch(Conf& conf, const Batch& batch, const BulkOptions& options) {
  const std::string url = conf.ES.Host + "/_bulk";
  if (batch.size() == 0) {
    // The closing batch may be empty; the server refuses an empty body, which is expected.
    if (auto answer = conf.doRequest("POST", url, ""); !answer.ok()) log::Error(answer.status());
    return;
  }
  std::vector<FailedEntry> failed;
  const Batch* current = &batch;
  Batch again;
  auto pause = options.first_pause;
  for (int attempt = 0;; ++attempt) {
    auto answer = conf.doRequest("POST", url, current->body());
    if (!answer.ok()) {
      log::Error(answer.status());
      return;
    }
    const auto& resp = answer.value();
    const bool may_retry = attempt < options.retries;
    if (resp.status == 429 && may_retry) {
      log::Warning("Bulk request of " + std::to_string(current->size()) +
                   " entries rejected by an overloaded server; sending it again in " +
                   std::to_string(pause.count()) + " ms");
      std::this_thread::sleep_for(pause);
      pause *= 2;
      continue;
    }
    auto failures = ReadBulkFailures(resp.body);
    if (resp.status >= 300 || !failures.ok()) {
      const std::string shown = resp.body.substr(0, 300);
      log::Error("Bulk request of " + std::to_string(current->size()) +
                 " entries failed: the server answered " + std::to_string(resp.status) + ": " +
                 (failures.ok() ? shown : failures.status().message() + ": " + shown));
      ReportFailures(failed, batch.size());
      return;
    }
    Batch rejected;
    for (FailedEntry& f : failures.value()) {
      // The server names the entry; its position in the batch names it otherwise.
      if (f.id.empty() && f.position < current->size()) f.id = std::string(current->id(f.position));
      if (f.status == 429 && may_retry && f.position < current->size()) {
        rejected.Add(current->Entry(f.position), current->id(f.position));
      } else {
        failed.push_back(std::move(f));
      }
    }
    if (rejected.size() == 0) break;
    log::Warning("Bulk request: " + std::to_string(rejected.size()) +
                 " entries rejected by an overloaded server; sending them again in " +
                 std::to_string(pause.count()) + " ms");
    again = std::move(rejected);
    current = &again;
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
  ReportFailures(failed, batch.size());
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
                r.ReadError(&f.reason);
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

void UpdateDocs(Conf& conf, Container& con) { UpdateDocs(conf, con, BulkOptions{}); }

void UpdateDocs(Conf& conf, Container& con, const BulkOptions& options) {
  const EntryWriter writer(conf.ES.Index, conf.ES.Type);
  // Each batch is sent on a thread of its own while the next is rendered; batches go out one at
  // a time, in order, through the same client.
  Batch batches[2];
  int filling = 0;
  std::thread sending;
  auto send = [&] {
    if (sending.joinable()) sending.join();
    sending =
        std::thread([&conf, &options, &b = batches[filling]] { SendBatch(conf, b, options); });
    filling ^= 1;
    batches[filling].Clear();
  };
  con.ToUpdate.ForEach([&](std::string_view key, const DocRef& doc) {
    // The document goes back under the _id it was read from.
    batches[filling].Add(writer, doc->ID.empty() ? key : std::string_view(doc->ID), doc->Doc);
    if (batches[filling].size() >= kBatchEntries) send();
  });
  send();  // the closing batch, which may be empty
  sending.join();
}

}  // namespace threadlink

#include "processing/bulk.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

#include "d2ad/json.h"
#include "d2ad/json_reader.h"
#include "elastic/answer.h"
#include "platform/log.h"
#include "platform/progress.h"
#include "processing/completion.h"
#include "processing/conflicts.h"
#include "processing/container.h"
#include "processing/write_plan.h"
#include "workers/backoff.h"
#include "workers/nodes.h"
#include "workers/pool.h"
#include "workers/rate_limit.h"

namespace threadlink {
namespace {

namespace log = platform::log;
using platform::Status;

constexpr size_t kBatchEntries = 4999;
constexpr size_t kReasonsShown = 5;
// A document refused this many times in a row for a version conflict is a failed write.
constexpr int kConflictsAllowed = 3;

// The entries of one batch: their text joined by line feeds, and where each begins; for each,
// its node and where its document lives (_id, index, routing), one after the other in one text.
class Batch {
 public:
  // Copies entry k of `from`.
  void Add(const Batch& from, size_t k) {
    Begin();
    body_.append(from.Entry(k));
    nodes_.push_back(from.nodes_[k]);
    keys_.append(from.KeyText(k));
    key_ends_.push_back(keys_.size());
  }
  // Renders the entry for a stored document straight into the body, guarded by the version it
  // was read at when it has one: the whole document, or a partial update of its topic.
  void Add(const EntryWriter& writer, const FiledDoc& doc, std::string_view topic) {
    Begin();
    writer.AppendAction(&body_, doc.id, doc.index, doc.routing, doc.seq_no, doc.primary_term,
                        doc.partial);
    if (doc.partial) {
      body_.append("{\"doc\":{\"topicid\":");
      d2ad::AppendJSONString(&body_, topic);
      body_.append("}}\n");
    } else {
      body_.append(doc.head);
      d2ad::AppendJSONString(&body_, topic);
      body_.append(doc.tail);
      body_.push_back('\n');
    }
    nodes_.push_back(doc.node);
    PutKey(doc.id);
    PutKey(doc.index);
    PutKey(doc.routing);
    key_ends_.push_back(keys_.size());
  }
  // Takes the entry for a stored document to be rendered later, by Render: its views stay
  // valid while hold is kept. A round that takes few of the records it walks past (the holders
  // of drawn topics among their replies) would keep a block for each few entries: once the
  // blocks held outweigh what their entries take, those entries are rendered at once, with
  // `writer`, and the blocks let go.
  void AddLater(const EntryWriter& writer, const FiledDoc& doc, std::string_view topic,
                const DocumentStore::Hold& hold) {
    later_.push_back({doc, topic});
    later_bytes_ += doc.head.size() + doc.tail.size() + doc.id.size();
    lean_ = lean_ || doc.lean;
    if (hold && (holds_.empty() || holds_.back() != hold)) {
      holds_.push_back(hold);
      held_bytes_ += hold->size();
    }
    if (!lean_ && held_bytes_ > kHeldOver + 4 * later_bytes_) Render(writer);
  }
  // Whether an entry taken by AddLater was read lean: it is fetched whole (Complete) first.
  bool lean() const { return lean_; }
  // Fetches whole the lean documents taken by AddLater and keeps the entries to write: those
  // that stand as read. What became of the others is told to on_dropped.
  void Complete(Conf& conf, const std::function<bool()>& stop,
                const std::function<void(const FiledDoc&, WholeFetch)>& on_dropped) {
    std::vector<FiledDoc*> docs;
    for (Later& l : later_) docs.push_back(&l.doc);
    Completion done = FetchWhole(conf, docs, stop);
    size_t kept = 0;
    for (size_t k = 0; k < later_.size(); ++k) {
      const WholeFetch f = done.outcome[k];
      if (f == WholeFetch::kWhole || f == WholeFetch::kPartial) {
        later_[kept++] = later_[k];
      } else {
        on_dropped(later_[k].doc, f);
      }
    }
    later_.resize(kept);
    texts_ = std::move(done.texts);  // a batch is fetched once
    lean_ = false;
  }
  // Renders the entries taken by AddLater, in their order, where the batch is sent.
  void Render(const EntryWriter& writer) {
    const size_t bytes = body_.size() + later_bytes_ + 160 * later_.size();
    // Rendered in parts, the body grows by half again at least, not by each part.
    if (bytes > body_.capacity()) body_.reserve(std::max(bytes, body_.capacity() + body_.capacity() / 2));
    for (const Later& l : later_) Add(writer, l.doc, l.topic);
    later_.clear();
    holds_.clear();
    texts_.clear();
    later_bytes_ = held_bytes_ = 0;
  }
  std::string_view Entry(size_t k) const {
    const size_t end = k + 1 < starts_.size() ? starts_[k + 1] - 1 : body_.size();
    return std::string_view(body_).substr(starts_[k], end - starts_[k]);
  }
  size_t size() const { return starts_.size() + later_.size(); }
  const std::string& body() const { return body_; }
  std::string id(size_t k) const { return Key(k).id; }
  // Entry k's node, rendered or not.
  uint32_t node(size_t k) const {
    return k < nodes_.size() ? nodes_[k] : later_[k - nodes_.size()].doc.node;
  }
  // Where entry k's document lives.
  ConflictKey Key(size_t k) const {
    ConflictKey key;
    key.node = nodes_[k];
    std::string_view in = KeyText(k);
    std::string* fields[] = {&key.id, &key.index, &key.routing};
    for (std::string* f : fields) {
      uint64_t len = 0;
      if (!GetVarint(&in, &len) || len > in.size()) break;
      f->assign(in.substr(0, len));
      in.remove_prefix(len);
    }
    return key;
  }

 private:
  void Begin() {
    if (!starts_.empty()) body_.push_back('\n');
    starts_.push_back(body_.size());
  }
  void PutKey(std::string_view s) {
    PutVarint(&keys_, s.size());
    keys_.append(s);
  }
  std::string_view KeyText(size_t k) const {
    const size_t from = k == 0 ? 0 : key_ends_[k - 1];
    return std::string_view(keys_).substr(from, key_ends_[k] - from);
  }

  struct Later {
    FiledDoc doc;
    std::string_view topic;
  };
  // The blocks a batch may hold beyond four times the bytes of the entries they serve.
  static constexpr size_t kHeldOver = size_t{4} << 20;

  std::vector<Later> later_;
  size_t later_bytes_ = 0;  // what later_'s documents and ids take
  std::vector<DocumentStore::Hold> holds_;  // what later_'s views point into
  size_t held_bytes_ = 0;                   // what they hold
  std::deque<std::string> texts_;           // and the documents fetched whole for them
  bool lean_ = false;
  std::string body_;
  std::vector<size_t> starts_;
  std::vector<uint32_t> nodes_;
  std::string keys_;
  std::vector<size_t> key_ends_;
};

// What the sending of batches shares: the options, the pause every worker keeps, where entries
// refused for a version conflict go to be read again, how many entries are confirmed written, and
// the nodes of those that failed.
struct Sending {
  Sending(const BulkOptions& o, Backoff& b, ConflictSink& c, std::atomic<size_t>& w)
      : options(o), backoff(b), conflicts(c), written(w) {}

  const BulkOptions& options;
  Backoff& backoff;
  ConflictSink& conflicts;
  std::atomic<size_t>& written;

  bool Stopped() const { return options.stop && options.stop(); }
  void Failed(uint32_t node) {
    std::lock_guard<std::mutex> lock(mu);
    failed_nodes.push_back(node);
  }
  void Failed(const Batch& batch) {
    std::lock_guard<std::mutex> lock(mu);
    for (size_t k = 0; k < batch.size(); ++k) failed_nodes.push_back(batch.node(k));
  }
  std::vector<uint32_t> TakeFailed() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(failed_nodes, {});
  }

  std::mutex mu;
  std::vector<uint32_t> failed_nodes;
};

// What became of a batch's entries: not written, and refused for a version conflict (to be read
// again); the others were confirmed.
struct Sent {
  size_t failed = 0;
  size_t conflicts = 0;
  Sent& operator+=(const Sent& o) {
    failed += o.failed;
    conflicts += o.conflicts;
    return *this;
  }
};

void ReportFailures(const std::vector<FailedEntry>& failed, size_t entries) {
  if (failed.empty()) return;
  log::Error("Bulk request: " + std::to_string(failed.size()) + " of " + std::to_string(entries) +
             " entries failed");
  for (size_t i = 0; i < failed.size() && i < kReasonsShown; ++i) {
    const FailedEntry& f = failed[i];
    log::Error("Entry " + f.id +
               (f.status == 0 ? " failed: " : " failed with status " + std::to_string(f.status) + ": ") +
               f.reason);
  }
}

Sent SendBatch(Conf& conf, const Batch& batch, Sending& sending);

// A document read again that waits for the second round: its record, as a store keeps one, and
// the drawn topic it takes.
struct WaitingDoc {
  std::string record;
  uint32_t topic = 0;

  static WaitingDoc Of(const FiledDoc& d, uint32_t topic) {
    WaitingDoc w{std::string(), topic};
    EncodeFiled(&w.record, d);
    return w;
  }
  // Its views point into record.
  FiledDoc Filed() const {
    FiledDoc d;
    DecodeFiled(record, &d);
    return d;
  }
};

// The failures of entries refused for a version conflict once too often.
std::vector<FailedEntry> GiveUp(const std::vector<ConflictKey>& keys) {
  std::vector<FailedEntry> failed;
  for (size_t i = 0; i < keys.size(); ++i) {
    failed.push_back(FailedEntry{i, 409, keys[i].id,
                                 "another writer changed it " + std::to_string(kConflictsAllowed) +
                                     " times while it was written: it is left as that writer left it"});
  }
  return failed;
}

// A batch that the server refused as too large goes again in two halves, each split further
// while it is refused; an entry refused alone is a failed write.
Sent SendHalves(Conf& conf, const Batch& batch, Sending& sending) {
  const std::string refused = Answered(413, "");
  if (batch.size() == 1) {
    ReportFailures({FailedEntry{0, 0, std::string(batch.id(0)), refused}}, 1);
    sending.Failed(batch.node(0));
    return Sent{1, 0};
  }
  Batch halves[2];
  const size_t first = batch.size() / 2;
  for (size_t k = 0; k < batch.size(); ++k) halves[k < first ? 0 : 1].Add(batch, k);
  log::Warning("Bulk request of " + std::to_string(batch.size()) + " entries refused as too large (" +
               refused + "); sending it again in two halves of " + std::to_string(halves[0].size()) +
               " and " + std::to_string(halves[1].size()) + " entries");
  Sent sent = SendBatch(conf, halves[0], sending);
  sent += SendBatch(conf, halves[1], sending);
  return sent;
}

// Sends one batch, reports what failed and returns what became of its entries: an entry counts
// as written only when the answer confirms it. Once a stop is asked for, nothing is sent again:
// what is still unanswered is not written. Entries that an overloaded server
// rejects (status 429) are sent again, only those, after growing pauses; so is a whole batch
// answered 429; the pauses hold back every worker (backoff). A batch refused as too large (413) is
// split (SendHalves). Entries refused for a version conflict (409) go to sending.conflicts, to be
// read again: they count neither as written nor as failed. Over several nodes, what a lost node
// makes fail (the request's connection broken on every node tried, a whole request or entries
// refused for it: LostNodeFailure) is sent again after the same shared pauses, for
// options.lost_node_bound from the first such failure; the entries are idempotent, and guarded
// where they carry a version, so one applied before its answer was lost comes back as a conflict.
Sent SendBatch(Conf& conf, const Batch& batch, Sending& sending) {
  const BulkOptions& options = sending.options;
  Backoff& backoff = sending.backoff;
  const std::string url = conf.ES.Host + "/_bulk";
  if (batch.size() == 0) {
    // The closing batch may be empty; the server refuses an empty body, which is expected.
    if (auto answer = conf.doRequest("POST", url, ""); !answer.ok()) log::Error(answer.status());
    return Sent{};
  }
  std::vector<FailedEntry> failed;
  size_t lost = 0;  // entries lost with a whole request, beyond those in failed
  size_t conflicts_met = 0;
  auto lose = [&](const Batch& b) {
    lost = b.size();
    sending.Failed(b);
  };
  const Batch* current = &batch;
  Batch again;
  auto pause = options.first_pause;
  RetryWindow lost_node(conf.Nodes > 1, options.lost_node_bound);
  auto again_after_loss = [&](const std::string& what) {
    log::Warning(what + "; sending it again in " + std::to_string(pause.count()) + " ms");
    backoff.Pause(pause);
    pause = RetryWindow::Next(pause);
  };
  for (int overloaded = 0;;) {  // rounds sent again for an overloaded server
    if (current != &batch && sending.Stopped()) {
      lose(*current);
      break;
    }
    backoff.Wait();
    auto answer = conf.doRequest("POST", url, current->body());
    if (!answer.ok() && lost_node.Retry() && !sending.Stopped()) {
      again_after_loss(answer.status().message() + ": the bulk request of " +
                       std::to_string(current->size()) + " entries has no answer");
      continue;
    }
    if (!answer.ok()) {
      log::Error(answer.status());
      lose(*current);
      break;
    }
    const auto& resp = answer.value();
    const bool may_retry = overloaded < options.retries && !sending.Stopped();
    if (resp.status == 429 && may_retry) {
      log::Warning("Bulk request of " + std::to_string(current->size()) +
                   " entries rejected by an overloaded server; sending it again in " +
                   std::to_string(pause.count()) + " ms");
      backoff.Pause(pause);
      pause *= 2;
      ++overloaded;
      continue;
    }
    if (resp.status >= 500 && LostNodeFailure(resp.status, ErrorCause(resp.body)) &&
        !sending.Stopped() && lost_node.Retry()) {
      again_after_loss("Bulk request of " + std::to_string(current->size()) + " entries failed (" +
                       Answered(resp.status, ErrorCause(resp.body)) + ")");
      continue;
    }
    if (resp.status == 413) {
      const Sent halves = SendHalves(conf, *current, sending);
      lost = halves.failed;
      conflicts_met += halves.conflicts;
      break;
    }
    auto read = ReadBulkAnswer(resp.body);
    if (resp.status >= 300 || !read.ok()) {
      log::Error("Bulk request of " + std::to_string(current->size()) + " entries failed: " +
                 Answered(resp.status,
                          resp.status >= 300 ? ErrorCause(resp.body) : read.status().message()));
      lose(*current);
      break;
    }
    Batch rejected;
    size_t conflicts = 0;
    const size_t failed_before = failed.size();
    size_t unavailable = 0;  // of those rejected, the entries refused for a lost node
    std::string unavailable_reason;
    for (FailedEntry& f : read->failed) {
      if (f.position >= current->size()) continue;  // no entry of this batch
      // The server names the entry; its position in the batch names it otherwise.
      if (f.id.empty()) f.id = current->id(f.position);
      if (f.status == 429 && may_retry) {
        rejected.Add(*current, f.position);
      } else if (f.status == 409 ||
                 (f.status == 404 && f.reason.starts_with("document_missing_exception"))) {
        // Changed since it was read; or, for a partial update, deleted since.
        sending.conflicts.Add(current->Key(f.position));
        ++conflicts;
      } else if (LostNodeFailure(f.status, f.reason) && !sending.Stopped() && lost_node.Retry()) {
        rejected.Add(*current, f.position);
        if (unavailable++ == 0) unavailable_reason = f.reason;
      } else {
        sending.Failed(current->node(f.position));
        failed.push_back(std::move(f));
      }
    }
    // An entry that the answer does not account for is not known to be written.
    for (size_t k = read->items; k < current->size(); ++k) {
      sending.Failed(current->node(k));
      failed.push_back(
          FailedEntry{k, 0, std::string(current->id(k)), "the bulk answer does not account for it"});
    }
    conflicts_met += conflicts;
    sending.written += current->size() - (failed.size() - failed_before) - conflicts - rejected.size();
    if (conflicts > 0) {
      log::Warning("Bulk request: " + std::to_string(conflicts) + " of " +
                   std::to_string(current->size()) +
                   " entries refused: another writer changed their documents since they were "
                   "read; they are read again");
    }
    if (rejected.size() == 0) break;
    if (rejected.size() > unavailable) {
      log::Warning("Bulk request: " + std::to_string(rejected.size() - unavailable) +
                   " entries rejected by an overloaded server; sending them again in " +
                   std::to_string(pause.count()) + " ms");
    }
    if (unavailable > 0) {
      log::Warning("Bulk request: " + std::to_string(unavailable) +
                   " entries refused while a node is lost (" + unavailable_reason +
                   "); sending them again in " + std::to_string(pause.count()) + " ms");
    }
    const bool was_overloaded = rejected.size() > unavailable;
    again = std::move(rejected);
    current = &again;
    backoff.Pause(pause);
    if (was_overloaded) {
      pause *= 2;
      ++overloaded;
    } else {
      pause = RetryWindow::Next(pause);
    }
  }
  ReportFailures(failed, batch.size());
  return Sent{failed.size() + lost, conflicts_met};
}

}  // namespace

EntryWriter::EntryWriter(std::string_view index, std::string_view type, const d2ad::Engine& dialect)
    : routing_key_(", \"" + std::string(dialect.RoutingKey()) + "\": ") {
  const bool typed = dialect.Typed();
  prefix_ = kIndexKey;
  d2ad::AppendJSONString(&prefix_, index);
  after_index_ = prefix_.size();
  if (typed) {
    prefix_ += ", \"_type\": ";
    d2ad::AppendJSONString(&prefix_, type);
  }
  prefix_ += ", \"_id\": ";
}

void EntryWriter::AppendAction(std::string* out, std::string_view id, std::string_view index,
                               std::string_view routing, int64_t seq_no,
                               int64_t primary_term, bool update) const {
  out->append(update ? kUpdateKey : kIndexKey);
  if (index.empty()) {
    out->append(prefix_, kIndexKey.size());
  } else {
    d2ad::AppendJSONString(out, index);
    out->append(prefix_, after_index_);
  }
  d2ad::AppendJSONString(out, id);
  if (!routing.empty()) {
    // Stored with a routing, the document lives on the shard it names: without it, the entry
    // would make a second copy on the shard of its _id.
    out->append(routing_key_);
    d2ad::AppendJSONString(out, routing);
  }
  if (seq_no >= 0 && primary_term > 0) {
    out->append(", \"if_seq_no\": ");
    out->append(std::to_string(seq_no));
    out->append(", \"if_primary_term\": ");
    out->append(std::to_string(primary_term));
  }
  out->append(" }}\n");
}

void EntryWriter::Append(std::string* out, std::string_view id, const d2ad::ESDoc& doc,
                         std::string_view index, std::string_view routing) const {
  AppendAction(out, id, index, routing);
  d2ad::AppendJSON(out, doc);
  out->push_back('\n');
}

platform::Result<BulkAnswer> ReadBulkAnswer(std::string_view body) {
  BulkAnswer answer;
  std::vector<FailedEntry>& failed = answer.failed;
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
  answer.items = position;
  return answer;
}

WriteResult UpdateDocs(Conf& conf, Container& con) { return UpdateDocs(conf, con, BulkOptions{}); }

WriteResult UpdateDocs(Conf& conf, Container& con, const BulkOptions& options) {
  const EntryWriter writer(conf.ES.Index, conf.ES.Type, conf.ES.Dialect);
  WriteResult result;
  std::mutex result_mu;
  Backoff backoff;
  ConflictSink conflicts;
  WriteProgress own_progress;
  WriteProgress& progress = options.progress != nullptr ? *options.progress : own_progress;
  Sending sending{options, backoff, conflicts, progress.written};
  const Skeleton& sk = con.Messages;
  WritePlan plan(con);
  result.documents = plan.documents();
  progress.documents = plan.documents();
  // Each batch is sent by a worker while the next is rendered: with one worker, batches go out
  // one at a time, in order, through the run's own client; with N, up to N at once.
  WorkerPool pool(conf.Workers, conf.client);
  platform::progress::Phase("writing", static_cast<int64_t>(con.ToUpdate));
  auto batch = std::make_shared<Batch>();
  // Batches of documents read again after a conflict: what they confirm is written again.
  bool rewrites = false;
  auto send = [&] {
    // Held to a rate, the batch's entries are taken from the run's budget before it goes out.
    if (sending.Stopped() || !Pace(conf.Rate.get(), static_cast<int64_t>(batch->size()), options.stop)) {
      result.stopped = true;
      batch = std::make_shared<Batch>();
      return;
    }
    // Entries taken as they were stored are rendered by the worker that sends them; with one
    // worker, here, while the worker sends the batch before (else the server would wait for
    // each rendering).
    // (Documents read lean are fetched whole first, by that worker.)
    if (conf.Workers <= 1 && !batch->lean()) batch->Render(writer);
    pool.Run([&conf, &sending, &result, &result_mu, &writer, &options, rewrites, b = std::move(batch)](
                 platform::http::Client& client) {
      // A batch that waited for its worker while a stop came is not sent.
      if (sending.Stopped()) {
        sending.Failed(*b);
        std::lock_guard<std::mutex> lock(result_mu);
        result.failed += b->size();
        return;
      }
      Conf worker = conf;
      worker.client = &client;
      const size_t entries = b->size();
      if (b->lean()) {
        size_t failed = 0;
        b->Complete(worker, options.stop, [&](const FiledDoc& doc, WholeFetch f) {
          if (f == WholeFetch::kChanged || f == WholeFetch::kDeleted) {
            // As the server would have refused its entry: read again and decided again.
            sending.conflicts.Add(ConflictKey{doc.node, std::string(doc.id), std::string(doc.index),
                                              std::string(doc.routing)});
          } else if (f == WholeFetch::kFailed) {
            sending.Failed(doc.node);
            ++failed;
          }
        });
        std::lock_guard<std::mutex> lock(result_mu);
        result.failed += failed;
      }
      b->Render(writer);
      // A batch whose every document was dropped by its fetching is not sent.
      const Sent sent = entries > 0 && b->size() == 0 ? Sent{} : SendBatch(worker, *b, sending);
      platform::progress::Advance(static_cast<int64_t>(entries));
      std::lock_guard<std::mutex> lock(result_mu);
      result.failed += sent.failed;
      if (rewrites) result.rewritten += b->size() - sent.failed - sent.conflicts;
    });
    batch = std::make_shared<Batch>();
  };
  auto add = [&](const FiledDoc& doc, std::string_view topic) {
    // The document goes back under the _id and into the index it was read from.
    batch->Add(writer, doc, topic);
    if (batch->size() >= kBatchEntries) send();
  };
  // The documents of one round, as stored, their topics as `choose` gives them; `documents` of
  // them. Over several workers, the rounds of a run that has two go in batches of one size, as
  // many as a multiple of the workers: the workers end each round together, rather than some
  // waiting for the last batches of others (the second round waits for the whole first).
  auto stream = [&](const ToUpdateChoice& choose, size_t documents) {
    if (documents == 0) return;  // the store is read for nothing when no record goes back
    const size_t workers = static_cast<size_t>(std::max(1, conf.Workers));
    size_t target = kBatchEntries, added = 0;
    if (plan.waiting() > 0 && workers > 1) {
      const size_t batches = (documents + workers * kBatchEntries - 1) / (workers * kBatchEntries) * workers;
      target = (documents + batches - 1) / batches;
    }
    const platform::Status read = ForEachToUpdateHeld(
        con, choose,
        [&](const FiledDoc& doc, std::string_view topic, const DocumentStore::Hold& hold) {
          batch->AddLater(writer, doc, topic, hold);
          // In two rounds, the round's last document ends the batch that the round's own last
          // send sends (no empty closing batch after batches of one size).
          ++added;
          if (batch->size() >= target && (plan.waiting() == 0 || added < documents)) send();
          return result.stopped ? platform::Status::Error("stopped") : platform::Status::OK();
        });
    if (!read.ok() && !result.stopped) {
      pool.Wait();
      log::Fatal(read);
    }
  };
  // Documents read again in the first round that take a topic drawn for another message: they
  // go in the second, once that one's write is settled.
  std::vector<WaitingDoc> waiting;
  std::atomic<size_t> held{0};  // documents held back: their holder's write failed
  // Documents another writer changed meanwhile are read again and written as they now stand,
  // until they conflict kConflictsAllowed times in a row. The reading goes on while the batches
  // of what it found are sent, so it has a connection of its own: worker 0's client is the run's.
  Conf reader = conf;
  reader.client = WorkerClient(conf.Workers, conf.client);
  auto settle = [&](WritePlan::Round round) {
    std::vector<ConflictKey> keys = conflicts.Take();
    for (int tries = 1; !keys.empty(); ++tries) {
      if (sending.Stopped()) {
        result.stopped = true;
        break;
      }
      result.conflicts += keys.size();
      if (tries == kConflictsAllowed) {
        ReportFailures(GiveUp(keys), keys.size());
        result.failed += keys.size();
        for (const ConflictKey& k : keys) sending.Failed(k.node);
        break;
      }
      rewrites = true;
      const ReadAgainResult again =
          ReadAgain(reader, con, keys, [&](const FiledDoc& doc, std::string_view topic) {
            // A holder's thread follows the topic it is now decided to have.
            if (round == WritePlan::Round::kFirst) plan.Moved(doc.node, std::string(topic));
            const uint32_t t = sk.FindTopic(topic);
            if (t != Skeleton::kNone && plan.Waits(doc.node, t)) {
              if (round == WritePlan::Round::kFirst) {
                waiting.push_back(WaitingDoc::Of(doc, t));
                return;
              }
              const auto to = plan.TopicFor(t);
              if (!to) {
                ++held;
                return;
              }
              topic = *to;
            }
            add(doc, topic);
          }, options.stop);
      if (batch->size() > 0) send();
      pool.Wait();
      rewrites = false;
      for (uint32_t n : again.failed_nodes) sending.Failed(n);
      if (round == WritePlan::Round::kFirst) {
        for (const auto& [n, topic] : again.standing) plan.Moved(n, topic);
      }
      result.rewritten += again.unchanged;
      result.deleted += again.deleted;
      result.failed += again.failed;
      keys = conflicts.Take();
    }
  };

  // The first round: the holders of the topics drawn in this run, and what does not wait for
  // them. When nothing waits, its last batch is the closing one.
  stream([&plan](uint32_t n, std::string_view*) { return plan.RoundOf(n) == WritePlan::Round::kFirst; },
         plan.documents() - plan.waiting());
  // Only changes written: no closing batch that holds nothing.
  if ((plan.waiting() == 0 && !con.ChangesOnly) || batch->size() > 0) send();
  pool.Wait();
  settle(WritePlan::Round::kFirst);
  for (uint32_t n : sending.TakeFailed()) plan.Failed(n);

  // The second round: what takes a drawn topic, with the topic its holder was written with.
  if (!waiting.empty() && !result.stopped) {
    rewrites = true;
    for (const WaitingDoc& w : waiting) {
      if (const auto to = plan.TopicFor(w.topic)) {
        add(w.Filed(), *to);
      } else {
        ++held;
      }
    }
    if (batch->size() > 0) send();
    rewrites = false;
  }
  if (plan.waiting() > 0 && !result.stopped) {
    stream([&plan, &sk, &held](uint32_t n, std::string_view* topic) {
      if (plan.RoundOf(n) != WritePlan::Round::kSecond) return false;
      const auto to = plan.TopicFor(sk.at(n).topic);
      if (!to) {
        ++held;
        return false;
      }
      *topic = *to;
      return true;
    }, plan.waiting());
    if (!con.ChangesOnly || batch->size() > 0) send();  // the closing batch, which may be empty
  }
  pool.Wait();
  // What the second round met (the first's documents read again among them, which go in it even
  // when nothing else waits).
  settle(WritePlan::Round::kSecond);
  result.held_back = held;
  result.failed += held;
  result.written = progress.written;
  result.stopped = result.stopped || sending.Stopped();
  if (result.conflicts > 0 && !result.stopped) {
    log::Info("Version conflicts: " + std::to_string(result.conflicts) +
              " met (documents another writer changed or deleted after they were read); " +
              std::to_string(result.rewritten) + " documents written again as they now stand, " +
              std::to_string(result.deleted) + " deleted meanwhile and left deleted");
  }
  return result;
}

}  // namespace threadlink

#include "main/run.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "checkpoint/file.h"
#include "checkpoint/windows.h"
#include "elastic/mapping.h"
#include "elastic/rate_limit.h"
#include "filing/collect.h"
#include "main/exit_status.h"
#include "platform/log.h"
#include "platform/progress.h"
#include "platform/stop.h"
#include "report/report.h"
#include "threads/container.h"
#include "workers/nodes.h"
#include "writeback/write_back.h"

namespace threadlink {

namespace {

// How long a stop waits for the batches in flight to be answered.
constexpr std::chrono::seconds kStopGrace{30};

// The closing line of a run stopped by a signal during the write-back. Threads are written whole
// or not at all, whenever the stop comes, so another run finishes the repair.
void InterruptedWriting(size_t written, size_t documents) {
  platform::log::Warning("Run interrupted: " + std::to_string(written) + " of " +
                         std::to_string(documents) +
                         " documents written; the threads written so far stand whole, and "
                         "another run finishes the repair");
  platform::log::Default().Flush();
}
static_assert(kExitInterrupted == 128 + SIGINT && kExitTerminated == 128 + SIGTERM);

}  // namespace

int Run(const Options& options) {
  // Until the write-back, a stop ends the run at once: nothing has been written.
  platform::stop::OnFirst([](int signal) {
    platform::progress::Stop();
    platform::log::Warning("Run interrupted before anything was written: nothing was written");
    platform::log::Default().Flush();
    _exit(platform::stop::ExitStatus(signal));
  });
  // A checkpoint that cannot be used ends the run before anything is read.
  std::optional<checkpoint::Checkpoint> saved;
  if (!options.checkpoint.empty()) {
    auto loaded = checkpoint::Load(options.checkpoint);
    if (!loaded.ok()) platform::log::Fatal(loaded.status().message() + "; nothing is read or written");
    saved = std::move(loaded).value();
  }
  const platform::http::Options http = HttpOptions(options);
  platform::http::SetDefaults(http);
  if (!http.authorization.empty()) {
    platform::log::Info(
        "Sending the Authorization header from THREADLINK_AUTHORIZATION with every request");
  }
  if (!http.client_cert.empty()) {
    const std::string& subject = options.cert_subject;
    platform::log::Info("Presenting the client certificate " + subject +
                        (subject.empty() ? "" : " ") + "of " + options.cert +
                        " to servers that ask for one");
  }
  Conf conf = BuildConf(options);
  UseNodes(&conf);  // -es with several URLs: the nodes of one cluster
  LimitRate(&conf, options.rate);  // -rate: one budget for what every worker reads and writes
  conf.ES.Dialect = d2ad::ProbeEngine(*conf.client, conf.ES.Host);
  if (const d2ad::Engine& e = conf.ES.Dialect; !e.Typed()) {
    platform::log::Info(e.name + " " + e.version + " has no document types: -esType is not used");
  }
  if (const d2ad::Engine& e = conf.ES.Dialect; !e.SequenceNumbers()) {
    platform::log::Warning(e.name + " " + e.version +
                           " gives searches no sequence numbers (6.7 and later do): documents are "
                           "written back unguarded, so a change another writer makes while the "
                           "run goes on can be undone");
  }
  if (const d2ad::Engine& e = conf.ES.Dialect; !options.checkpoint.empty() && !e.SequenceNumbers()) {
    platform::log::Fatal(e.name + " " + e.version +
                         " numbers no writes (6.7 and later do): -checkpoint cannot tell what was "
                         "written since; nothing is read or written");
  }
  // Documents are written back from their _source: an index that keeps only part of each one
  // would lose the rest.
  const Mapping mapping = ReadMapping(conf);
  if (const std::string& why = mapping.source_restriction; !why.empty()) {
    platform::log::Fatal("The index " + conf.ES.Index +
                         " does not keep whole documents in their _source (" + why +
                         "): writing them back would erase the rest; nothing is written");
  }
  // Where the shards stand before the first page: the marks the run saves when it ends well,
  // and what it reads after the checkpoint it starts from.
  std::optional<checkpoint::Plan> plan;
  if (!options.checkpoint.empty()) {
    auto begun = checkpoint::Begin(conf, saved, options.checkpoint, THREADLINK_VERSION);
    if (!begun.ok()) platform::log::Fatal(begun.status().message() + "; nothing is written");
    plan = std::move(begun).value();
    conf.Windows = plan->windows;
  }
  // A window (of dates, or of writes) is completed by lookups on the keyword sub-fields: without
  // them the lookups would find nothing, and old threads would be cut.
  const bool window = !conf.Since.empty() || !conf.Windows.empty();
  const std::string windowed = conf.Since.empty() ? "-checkpoint" : "-since";
  if (window && !mapping.read) {
    platform::log::Fatal("The mapping of the index " + conf.ES.Index + " cannot be read: " +
                         windowed +
                         " needs its msgid.keyword and repto.keyword sub-fields; nothing is "
                         "written");
  }
  if (window && !mapping.missing_keywords.empty()) {
    platform::log::Fatal("The index " + conf.ES.Index + " has no " + mapping.missing_keywords +
                         " sub-field in its mapping (a keyword sub-field that " + windowed +
                         " looks messages up by); nothing is written");
  }
  // The rules' lookups: the replies holding a topic derived from a window's message id, and the
  // top posts of a conference that a window's prefixed subject may join.
  if (const std::string missing = mapping.Missing({options.ghosts ? "topicid" : "", options.subjects ? "echo" : ""});
      window && (options.ghosts || options.subjects) && !missing.empty()) {
    platform::log::Fatal("The index " + conf.ES.Index + " has no " + missing +
                         " sub-field in its mapping (a keyword sub-field that " + windowed +
                         " looks messages up by with " +
                         (options.ghosts && options.subjects ? "-ghosts and -subjects"
                          : options.ghosts                   ? "-ghosts"
                                                             : "-subjects") +
                         "); nothing is written");
  }
  // The status line starts with the reading and is gone before the closing lines.
  platform::progress::Start(options.progress);
  std::unique_ptr<Container> con = newContainer();
  // A run from a checkpoint writes only what changes: it is a repeat run by design. Its
  // refresh came with the checkpoint.
  con->ChangesOnly = options.changes_only || !options.checkpoint.empty();
  // Of a page's whole sources, kept as their bytes for the write-back, only what decides threads
  // and what the report counts is decoded.
  const std::vector<std::string> read_fields =
      LeanFields(options.ghosts || options.subjects, !options.report.empty());
  conf.Decoded = FieldBits(read_fields);
  if (con->ChangesOnly) {
    // A document holding a topic that the run keeps is never written: its source is skimmed.
    const bool ghosts = options.ghosts;
    conf.Skim = [ghosts](std::string_view topic) { return !NeedsRecord(topic, true, ghosts); };
  }
  // -lean-read: the pages bring only what decides threads; the few documents written are fetched
  // whole first, and written only as they were read (at the version the search gave, which an
  // engine without sequence numbers cannot tell).
  if (options.lean && conf.ES.Dialect.SequenceNumbers()) {
    conf.Lean = read_fields;
  } else if (options.lean) {
    platform::log::Warning(conf.ES.Dialect.name + " " + conf.ES.Dialect.version +
                           " gives searches no sequence numbers: -lean-read is not used, the pages "
                           "bring whole documents");
  }
  if (options.changes_only && options.checkpoint.empty()) {
    // What the run writes is decided on what is stored: writes that searches do not see yet (a
    // run just before, another writer) would be read in their older state.
    if (platform::Status s = conf.Refresh(); !s.ok()) {
      platform::log::Warning("The index could not be refreshed before the reading (" + s.message() +
                             "): documents written just before may be read in an older state "
                             "and met as version conflicts");
    }
  }
  if (options.ghosts || options.subjects) {
    con->Rules = std::make_unique<ThreadRules>(ThreadRules::Switches{options.ghosts, options.subjects});
  }
  std::unique_ptr<report::HealthReport> health;
  if (!options.report.empty()) {  // a file that cannot be written ends the run here (status 1)
    health = report::OpenReport(
        options.report, {options.index, options.dry_run, options.ghosts, options.subjects});
    con->Watch = health.get();
  }
  const ReadResult read = reassignTopic(conf, *con);
  // Before the write-back, so that a page that cannot be written stops the run with nothing written.
  if (health) {
    if (plan) {
      health->SetRead({plan->FromMarks(), read.read, read.looked_up, read.in_index});
    }
    health->Finish(*con);
  }
  WriteResult written;
  if (!options.dry_run) {
    // From here a stop lets the batches in flight be answered, and the run says how far it came.
    static WriteProgress progress;
    platform::stop::OnFirst(nullptr, kStopGrace, [](int) {
      platform::progress::Stop();
      InterruptedWriting(progress.written, progress.documents);
    });
    BulkOptions bulk;
    bulk.stop = [] { return platform::stop::Received() != 0; };
    bulk.progress = &progress;
    written = UpdateDocs(conf, *con, bulk);
  }
  platform::progress::Stop();
  if (const int signal = platform::stop::Received(); signal != 0 && !options.dry_run) {
    platform::stop::Ended();
    InterruptedWriting(written.written, written.documents);
    return platform::stop::ExitStatus(signal);
  }
  if (conf.Rate) platform::log::Info(HeldLine(*conf.Rate, !options.dry_run && written.written > 0));
  const size_t fresh = con->FreshTopics, handed = con->HandedDown, to_write = con->ToUpdate;
  // The process ends here: its memory goes back with it, without a walk through every message.
  // (Held from a static, so that leak checkers see it as still in use.)
  static Container* const finished = con.release();
  (void)finished;
  const bool complete =
      read.counted && read.unsourced == 0 && read.left == 0 && written.failed == 0;
  if (!complete) {
    platform::log::Error(
        std::string("Run incomplete: ") +
        (read.counted ? "" : "the document count failed, so nothing was read; ") +
        (read.unsourced == 0
             ? ""
             : std::to_string(read.unsourced) + " documents came without their _source; ") +
        (read.left == 0 ? ""
                        : std::to_string(read.left) +
                              " documents were left as they stand (a msgid, repto or topicid "
                              "that is not text); ") +
        std::to_string(written.failed) + " of " + std::to_string(written.documents) +
        " documents failed to be written" +
        (written.held_back == 0
             ? ""
             : " (" + std::to_string(written.held_back) +
                   " of them held back: they take a topic drawn in this run for a message whose "
                   "write failed, so that the next run gives their whole thread one topic)"));
  }
  if (options.dry_run) {
    platform::log::Info("Dry run: nothing was written. A run would give " + std::to_string(fresh) +
                        " fresh topics, hand topics down to " + std::to_string(handed) +
                        " replies and write " + std::to_string(to_write) + " documents");
  }
  if (!complete) return kExitIncomplete;
  // The next run reads from where this one began; a run that did not end well leaves the file
  // as it was, and the next starts from there again.
  if (plan && !options.dry_run) {
    if (platform::Status s = checkpoint::Save(options.checkpoint, plan->now); !s.ok()) {
      platform::log::Error(s.message() + ": the next run starts from the checkpoint before");
      return kExitIncomplete;
    }
    platform::log::Info("Saved the checkpoint in " + options.checkpoint);
  }
  return kExitSuccess;
}

}  // namespace threadlink

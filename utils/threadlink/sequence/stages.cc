#include "sequence/stages.h"

#include <chrono>

#include "checkpoint/own_writes.h"
#include "cloud/aws_signing.h"
#include "cloud/unserved.h"
#include "elastic/rate_limit.h"
#include "platform/log.h"
#include "platform/progress.h"
#include "platform/stop.h"
#include "platform/url.h"
#include "threads/propagate.h"
#include "workers/nodes.h"

namespace threadlink {

namespace {

namespace log = platform::log;

// How long a stop waits for the batches in flight to be answered.
constexpr std::chrono::seconds kStopGrace{30};

StageError Refused(std::string message) { return StageError{std::move(message), false}; }
StageError Passing(std::string message) { return StageError{std::move(message), true}; }

// Whether a failure may pass with time, by its code: what a busy, restarting or unreachable
// cluster gives does, and so does what no code names; credentials refused, a missing index, a
// request refused and one that cannot be built never do.
bool MayPass(platform::Code code) {
  switch (code) {
    case platform::Code::kBadRequest:
    case platform::Code::kUnauthorized:
    case platform::Code::kDenied:
    case platform::Code::kNotFound:
    case platform::Code::kNoIndex:
    case platform::Code::kRefused:
      return false;
    default:
      return true;
  }
}

// The stage's error for failure s, its text followed by `then`.
StageError Failed(const platform::Status& s, const std::string& then = {}) {
  return StageError{s.message() + then, MayPass(s.code()), s.code()};
}

}  // namespace

std::optional<StageError> Prepare(const Options& options, RunState* run) {
  run->options = options;
  // A checkpoint that cannot be used ends the run before anything is read.
  if (!options.checkpoint.empty()) {
    auto loaded = checkpoint::Load(options.checkpoint);
    if (!loaded.ok()) return Refused(loaded.status().message() + "; nothing is read or written");
    run->saved = std::move(loaded).value();
    // A file of another index is refused before anything is asked (another cluster's, once the
    // cluster has said which it is: checkpoint::Begin).
    if (run->saved) {
      if (platform::Status s = checkpoint::Belongs(*run->saved, options.checkpoint, options.index, "", nullptr);
          !s.ok()) {
        return Refused(s.message() + "; nothing is read or written");
      }
    }
    // A run whose checkpoint could not be saved would read its window again and again.
    if (!options.dry_run) {
      if (platform::Status s = checkpoint::CheckWritable(options.checkpoint); !s.ok()) {
        return Refused(s.message() + "; nothing is read or written");
      }
    }
  }
  // A node URL that no request can be built on is said before anything is asked.
  for (const std::string& node : SplitNodes(options.es)) {
    const platform::http::Request root{"GET", node + "/", {}, false, {}, false};
    if (platform::Status s = platform::http::CheckRequest(root); !s.ok()) {
      return Refused(s.message() + "; nothing is read or written");
    }
  }
  const platform::http::Options http = HttpOptions(options);
  platform::http::SetDefaults(http);
  if (http.signer) {
    log::Info("Signing every request with AWS Signature Version 4 for the service " +
              options.aws_service + " in " + options.aws_region);
  } else if (!http.authorization.empty()) {
    log::Info("Sending the Authorization header from THREADLINK_AUTHORIZATION with every request");
  }
  if (!http.client_cert.empty()) {
    const std::string& subject = options.cert_subject;
    log::Info("Presenting the client certificate " + subject + (subject.empty() ? "" : " ") +
              "of " + options.cert + " to servers that ask for one");
  }
  run->conf.emplace(BuildConf(options));
  run->conf->Weather = http.weather;
  UseNodes(&*run->conf);  // -es with several URLs: the nodes of one cluster
  LimitRate(&*run->conf, options.rate);  // -rate: one budget for what every worker reads and writes
  return std::nullopt;
}

std::optional<StageError> Probe(RunState* run, bool strict) {
  Conf& conf = *run->conf;
  const Options& options = run->options;
  run->probed = false;
  auto engine = d2ad::AskEngine(*conf.client, conf.ES.Host);
  conf.ES.Dialect = engine.ok() ? engine.value() : d2ad::Engine{};
  // A Serverless collection serves no GET /: it speaks the API of a recent OpenSearch 2, and is
  // read through a point in time (it serves no scroll).
  if (!engine.ok() && options.aws_service == cloud::kServerlessService &&
      cloud::Unserved::Says(engine.status())) {
    conf.Unserved->Note("/", engine.status(),
                        "a Serverless collection does not say what it is; it is spoken to as "
                        "OpenSearch 2, read through a point in time");
    conf.ES.Dialect = d2ad::Engine{};
    conf.ES.Dialect.name = "OpenSearch";
    conf.ES.Dialect.version = "(Serverless)";
    conf.ES.Dialect.major = 2;
    conf.ES.Dialect.minor = 17;
    engine = conf.ES.Dialect;
  }
  // A root that cannot be asked may pass; when the refusal cannot, the mapping below tells
  // whether the index can be reached at all (a user may be let read an index but not the root).
  std::optional<StageError> unknown;
  if (strict && !engine.ok()) {
    unknown = StageError{"The server at " + platform::url::Redact(conf.ES.Host) +
                             " does not say what it is (" + engine.status().message() + ")",
                         true, engine.status().code()};
    if (MayPass(engine.status().code())) return unknown;
  }
  if (strict && engine.ok() && conf.ES.Dialect.version.empty() &&
      options.aws_service != cloud::kServerlessService) {
    return Passing("The server at " + platform::url::Redact(conf.ES.Host) +
                   " does not say what it is (its answer to GET / names no version)");
  }
  if (const d2ad::Engine& e = conf.ES.Dialect; !e.Typed()) {
    log::Info(e.name + " " + e.version + " has no document types: -esType is not used");
  }
  if (const d2ad::Engine& e = conf.ES.Dialect; !e.SequenceNumbers()) {
    log::Warning(e.name + " " + e.version +
                 " gives searches no sequence numbers (6.7 and later do): documents are "
                 "written back unguarded, so a change another writer makes while the "
                 "run goes on can be undone");
  }
  if (const d2ad::Engine& e = conf.ES.Dialect; !options.checkpoint.empty() && !e.SequenceNumbers()) {
    return Refused(e.name + " " + e.version +
                   " numbers no writes (6.7 and later do): -checkpoint cannot tell what was "
                   "written since; nothing is read or written");
  }
  // Documents are written back from their _source: an index that keeps only part of each one
  // would lose the rest.
  run->mapping = ReadMapping(conf);
  // A missing index and credentials refused end every mode alike, before anything is read. (A
  // mapping that cannot be had otherwise tells nothing: a server may not serve it to this user.)
  if (const platform::Status& why = run->mapping.failure;
      why.code() == platform::Code::kNoIndex || why.code() == platform::Code::kUnauthorized) {
    return StageError{"The mapping of the index " + conf.ES.Index + " cannot be read (" +
                          why.message() + "); nothing is read or written",
                      false, why.code()};
  }
  if (unknown) return unknown;
  if (const std::string& why = run->mapping.source_restriction; !why.empty()) {
    return Refused("The index " + conf.ES.Index + " does not keep whole documents in their _source (" +
                   why + "): writing them back would erase the rest; nothing is written");
  }
  if (strict && !run->mapping.read) {
    const platform::Status& why = run->mapping.failure;
    return StageError{"The mapping of the index " + conf.ES.Index + " cannot be read" +
                          (why.ok() ? "" : " (" + why.message() + ")"),
                      MayPass(why.code()), why.ok() ? platform::Code::kOther : why.code()};
  }
  run->probed = true;
  return std::nullopt;
}

std::optional<StageError> Begin(RunState* run) {
  const Options& options = run->options;
  Conf& conf = *run->conf;
  conf.ScrollID.clear();
  conf.Windows.clear();
  run->plan.reset();
  // Where the shards stand before the first page: the marks the run saves when it ends well,
  // and what it reads after the checkpoint it starts from.
  if (!options.checkpoint.empty()) {
    auto begun = checkpoint::Begin(conf, run->saved, options.checkpoint, THREADLINK_VERSION);
    if (!begun.ok()) return Failed(begun.status(), "; nothing is written");
    run->plan = std::move(begun).value();
    conf.Windows = run->plan->windows;
  }
  // A window (of dates, or of writes) is completed by lookups on the keyword sub-fields: without
  // them the lookups would find nothing, and old threads would be cut.
  const Mapping& mapping = run->mapping;
  const bool window = !conf.Since.empty() || !conf.Windows.empty();
  const std::string windowed = conf.Since.empty() ? "-checkpoint" : "-since";
  if (window && !mapping.read) {
    return Refused("The mapping of the index " + conf.ES.Index + " cannot be read: " + windowed +
                   " needs its msgid.keyword and repto.keyword sub-fields; nothing is written");
  }
  if (window && !mapping.missing_keywords.empty()) {
    return Refused("The index " + conf.ES.Index + " has no " + mapping.missing_keywords +
                   " sub-field in its mapping (a keyword sub-field that " + windowed +
                   " looks messages up by); nothing is written");
  }
  // The rules' lookups: the replies holding a topic derived from a window's message id, and the
  // top posts of a conference that a window's prefixed subject may join.
  if (const std::string missing =
          mapping.Missing({options.ghosts ? "topicid" : "", options.subjects ? "echo" : ""});
      window && (options.ghosts || options.subjects) && !missing.empty()) {
    return Refused("The index " + conf.ES.Index + " has no " + missing +
                   " sub-field in its mapping (a keyword sub-field that " + windowed +
                   " looks messages up by with " +
                   (options.ghosts && options.subjects ? "-ghosts and -subjects"
                    : options.ghosts                   ? "-ghosts"
                                                       : "-subjects") +
                   "); nothing is written");
  }
  return std::nullopt;
}

std::optional<StageError> Read(RunState* run) {
  const Options& options = run->options;
  Conf& conf = *run->conf;
  // The status line starts with the reading and is gone before the closing lines.
  platform::progress::Start(options.progress);
  run->con = newContainer();
  Container& con = *run->con;
  // A run from a checkpoint writes only what changes: it is a repeat run by design. Its
  // refresh came with the checkpoint.
  con.ChangesOnly = options.changes_only || !options.checkpoint.empty();
  // Of a page's whole sources, kept as their bytes for the write-back, only what decides threads
  // and what the report counts is decoded.
  const std::vector<std::string> read_fields =
      LeanFields(options.ghosts || options.subjects, !options.report.empty());
  conf.Decoded = FieldBits(read_fields);
  if (con.ChangesOnly) {
    // A document holding a topic that the run keeps is never written: its source is skimmed.
    const bool ghosts = options.ghosts;
    conf.Skim = [ghosts](std::string_view topic) { return !NeedsRecord(topic, true, ghosts); };
  }
  // -lean-read: the pages bring only what decides threads; the few documents written are fetched
  // whole first, and written only as they were read (at the version the search gave, which an
  // engine without sequence numbers cannot tell).
  conf.Lean.clear();
  if (options.lean && conf.ES.Dialect.SequenceNumbers()) {
    conf.Lean = read_fields;
  } else if (options.lean) {
    log::Warning(conf.ES.Dialect.name + " " + conf.ES.Dialect.version +
                 " gives searches no sequence numbers: -lean-read is not used, the pages "
                 "bring whole documents");
  }
  if (options.changes_only && options.checkpoint.empty()) {
    // What the run writes is decided on what is stored: writes that searches do not see yet (a
    // run just before, another writer) would be read in their older state.
    if (platform::Status s = conf.Refresh(); !s.ok()) {
      log::Warning("The index could not be refreshed before the reading (" + s.message() +
                   "): documents written just before may be read in an older state "
                   "and met as version conflicts");
    }
  }
  if (options.ghosts || options.subjects) {
    con.Rules = std::make_unique<ThreadRules>(ThreadRules::Switches{options.ghosts, options.subjects});
  }
  run->health.reset();
  if (!options.report.empty()) {  // a file that cannot be written ends the run here (status 1)
    run->health = report::OpenReport(
        options.report, {options.index, options.dry_run, options.ghosts, options.subjects, run->cycle});
    con.Watch = run->health.get();
  }
  run->read = ReadPages(conf, con);
  if (conf.Failure && conf.Failure->failed()) {
    platform::progress::Stop();
    return Failed(conf.Failure->status());
  }
  return std::nullopt;
}

void Decide(RunState* run) {
  DecideTopics(*run->con);
  // Before the write-back, so that a page that cannot be written stops the run with nothing written.
  if (run->health) {
    if (run->plan) {
      run->health->SetRead(
          {run->plan->FromMarks(), run->read.read, run->read.looked_up, run->read.in_index});
    }
    run->health->Finish(*run->con);
  }
}

void WriteBack(RunState* run) {
  run->written = WriteResult{};
  if (!run->options.dry_run) {
    // From here a stop lets the batches in flight be answered, and the run says how far it came.
    static WriteProgress progress;
    progress.documents = 0;
    progress.written = 0;
    platform::stop::OnFirst(nullptr, kStopGrace, [](int) {
      platform::progress::Stop();
      InterruptedWriting(progress.written, progress.documents);
    });
    BulkOptions bulk;
    bulk.stop = [] { return platform::stop::Received() != 0; };
    bulk.progress = &progress;
    run->written = UpdateDocs(*run->conf, *run->con, bulk);
  }
  platform::progress::Stop();
}

void InterruptedWriting(size_t written, size_t documents) {
  log::Warning("Run interrupted: " + std::to_string(written) + " of " + std::to_string(documents) +
               " documents written; the threads written so far stand whole, and another run "
               "finishes the repair");
  log::Default().Flush();
}

bool Complete(const RunState& run) {
  return run.read.counted && run.read.unsourced == 0 && run.read.left == 0 &&
         run.written.failed == 0;
}

std::string IncompleteLine(const RunState& run) {
  const ReadResult& read = run.read;
  const WriteResult& written = run.written;
  return std::string("Run incomplete: ") +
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
                   "write failed, so that the next run gives their whole thread one topic)");
}

void ClosingLines(const RunState& run) {
  const Options& options = run.options;
  const Container& con = *run.con;
  if (run.conf->Rate) log::Info(HeldLine(*run.conf->Rate, !options.dry_run && run.written.written > 0));
  if (!Complete(run)) log::Error(IncompleteLine(run));
  if (options.dry_run) {
    log::Info("Dry run: nothing was written. A run would give " + std::to_string(con.FreshTopics) +
              " fresh topics, hand topics down to " + std::to_string(con.HandedDown) +
              " replies and write " + std::to_string(con.ToUpdate) + " documents");
  }
}

service::CycleFigures CycleFiguresOf(const RunState& run, std::optional<double> lag) {
  return service::CycleFigures{run.read.read, run.read.looked_up, run.written.written,
                               run.written.conflicts, lag};
}

std::optional<StageError> SaveCheckpoint(RunState* run) {
  // The next run reads from where this one began, or past this one's own writes where the shards
  // took nothing else; a run that did not end well leaves the file as it was, and the next starts
  // from there again.
  if (!run->plan || run->options.dry_run) return std::nullopt;
  checkpoint::SavedMarks marks =
      checkpoint::MarksToSave(*run->conf, *run->plan, run->written.numbered);
  if (platform::Status s = checkpoint::Save(run->options.checkpoint, marks.checkpoint); !s.ok()) {
    return Passing(s.message() + ": the next run starts from the checkpoint before");
  }
  log::Info("Saved the checkpoint in " + run->options.checkpoint);
  run->saved = std::move(marks.checkpoint);
  return std::nullopt;
}

}  // namespace threadlink

#include "main/options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "cloud/aws_signing.h"
#include "platform/cloud_id.h"
#include "platform/flags.h"
#include "platform/iso_date.h"
#include "platform/url.h"
#include "service/address.h"
#include "workers/nodes.h"

namespace threadlink {
bool IsIsoDate(std::string_view s) {
  return platform::iso_date::Parse(s, platform::iso_date::Form::kStrict).has_value();
}

namespace {

// The variable that holds the passphrase of an encrypted -key, as the errors name it.
constexpr char kKeyPassword[] = "THREADLINK_KEY_PASSWORD";

struct ClientCertificate {
  std::string cert_pem, key_pem, key_password, subject;
};

// The certificate of cert_path and the private key of key_path (of cert_path when key_path is
// empty), read and found to belong together. The error reads as the command line's others do:
// the file and the flag at fault, and why.
platform::Result<ClientCertificate> ReadClientCertificate(const std::string& cert_path,
                                                          const std::string& key_path) {
  const auto invalid = [](const std::string& value, const char* flag, const std::string& why) {
    return platform::Status::Error("invalid value \"" + value + "\" for flag " + flag + ": " +
                                   why);
  };
  auto cert = platform::http::ReadCertificateChain(cert_path);
  if (!cert.ok()) return invalid(cert_path, "-cert", cert.status().message());
  const bool own_file = !key_path.empty();
  const std::string& path = own_file ? key_path : cert_path;
  const char* flag = own_file ? "-key" : "-cert";
  const std::string passphrase = platform::http::FromEnvironment("THREADLINK_KEY_PASSWORD");
  auto key = platform::http::ReadPrivateKey(path, passphrase, kKeyPassword);
  if (!key.ok()) {
    return invalid(path, flag,
                   key.status().message() +
                       (own_file ? "" : " (without -key, the key is read from the -cert file)"));
  }
  const std::string subject = platform::http::CertificateSubject(cert.value());
  if (!platform::http::KeyMatchesCertificate(cert.value(), key.value(), passphrase)) {
    return invalid(path, flag,
                   "the private key in " + path + " is not the key of the certificate in " +
                       cert_path + (subject.empty() ? "" : " (" + subject + ")"));
  }
  return ClientCertificate{std::move(cert).value(), std::move(key).value(), passphrase, subject};
}

// Whether a word reads as an option: one or two hyphens, then a letter ("-dry-run", "--index=x"),
// not a number ("-5") or a lone hyphen.
bool LooksLikeOption(const std::string& word) {
  size_t i = 0;
  while (i < word.size() && i < 2 && word[i] == '-') ++i;
  return i > 0 && i < word.size() && std::isalpha(static_cast<unsigned char>(word[i]));
}

// Where ParseOptions finds the values of the options that Declare declares.
struct Declared {
  std::string *es, *index, *esType;
  int64_t *step, *from;
  bool* dry_run;
  std::string* since;
  int64_t* workers;
  bool *version, *progress, *ghosts, *subjects, *changes_only;
  std::string *report, *cacert, *checkpoint;
  int64_t* rate;
  int64_t* retry_for;
  bool* lean;
  std::string *cert, *key;
  std::string* follow;
  std::string *metrics, *metrics_file;
  std::string *aws_region, *aws_service, *cloud_id;
};

// The table of options, with their defaults and help texts, and the end of the usage text: what
// ParseOptions parses and the manual page and the completion describe.
Declared Declare(platform::flags::FlagSet& fs) {
  fs.SetEpilogue(
      "-es takes the URLs of several nodes of one cluster, separated by commas: the workers spread\n"
      "their connections over them, and a node that cannot be reached is left out for a while.\n"
      "Exit status, alike for a run, a -checkpoint run and -follow: 0 when everything was\n"
      "counted, read and written (a follower: stopped between cycles or while it waited for the\n"
      "cluster); 1 when the run stopped before writing (a failed page, or what can never pass,\n"
      "said at once: a missing index, a URL or checkpoint file that cannot be used); 2 for the\n"
      "command line; 3 when the run went to its end but the count or some writes failed (its\n"
      "last log line tells how many); 130 and 143 when SIGINT or SIGTERM stopped it (no new\n"
      "batch is sent, those in flight are answered; the threads written stand whole, and\n"
      "another run finishes the repair).\n");
  Options defaults;
  std::string* es = fs.String("es", defaults.es, "Elasticsearch URL");
  std::string* index = fs.String("index", defaults.index, "Elasticsearch index");
  std::string* esType = fs.String("esType", defaults.esType, "Elasticsearch document type");
  int64_t* step = fs.Int("step", defaults.step, "Scroll step");
  int64_t* from = fs.Int("from", defaults.from, "Scroll from");
  bool* dry_run = fs.Bool("dry-run", defaults.dry_run,
                          "Read and decide as usual, but send no bulk request; the log ends with "
                          "what a run would have done");
  std::string* since = fs.String(
      "since", defaults.since,
      "Repair only what is dated at or after this ISO 8601 date or date-time, with the older "
      "messages its threads reach");
  int64_t* workers = fs.Int("workers", defaults.workers,
                            "Connections to read and write over at once, from 1 to 64: the search "
                            "is read as that many sliced scrolls");
  bool* version = fs.Bool("version", defaults.version,
                          "Print the version and the engines it knows, and end");
  bool* progress = fs.Bool("progress", defaults.progress,
                           "On a terminal, keep a status line at the bottom while the run goes on "
                           "(the phase, how far, the rate, the time left)");
  bool* ghosts = fs.Bool("ghosts", defaults.ghosts,
                         "Thread what reply links leave out: the replies under a parent the index "
                         "lacks (under a placeholder), loops of replies (cut above their oldest)");
  bool* subjects = fs.Bool("subjects", defaults.subjects,
                           "Join a top post whose subject has a reply prefix (Re:, Fwd:, ...) to "
                           "the thread of the latest earlier one of its subject and conference, "
                           "at most 30 days older");
  bool* changes_only = fs.Bool(
      "changes-only", defaults.changes_only,
      "Write back only the documents whose topic the run changes (for repeat and nightly runs); "
      "the index is refreshed first, so that the run reads what is stored");
  std::string* checkpoint = fs.String(
      "checkpoint", defaults.checkpoint,
      "Read only what the index took since the run that saved this file (everything when there "
      "is none), write back only what changes, and save the file anew when the run ends well "
      "(for nightly runs)", "FILE");
  bool* lean = fs.Bool(
      "lean-read", defaults.lean,
      "With -changes-only or -checkpoint: the pages bring only the fields that decide threads, and "
      "the documents written are fetched whole just before (for an index far from the tool: a "
      "tenth of the bytes, more work for the nodes)");
  std::string* report = fs.String("report", defaults.report,
                                  "Write the archive's thread health before the run and after it "
                                  "to this file, as one HTML page", "FILE");
  std::string* cacert =
      fs.String("cacert", defaults.cacert,
                "PEM file of the certificate authorities to trust, in place of the system's", "FILE");
  int64_t* rate = fs.Int("rate", defaults.rate,
                         "At most this many documents a second, each counted when read and when "
                         "written, over all workers (0, the default: no limit)");
  int64_t* retry_for = fs.Int(
      "retry-for", kDefaultRetryFor,
      "How long one request may keep failing while the cluster is busy or out of reach (429, "
      "502, 503, 504, a dropped connection) before the run gives up on it, tried again after "
      "growing pauses (0: try each request once)", "SECONDS");
  std::string* cert = fs.String(
      "cert", defaults.cert,
      "PEM file of the client certificate, with its chain, for a cluster that asks for one; its "
      "private key too, unless -key names another file", "FILE");
  std::string* key = fs.String(
      "key", defaults.key,
      "PEM file of the private key of -cert; the passphrase of an encrypted key comes from "
      "THREADLINK_KEY_PASSWORD", "FILE");
  std::string* follow = fs.String(
      "follow", "",
      "Follow the index as a service: with -checkpoint, repair what arrives again and again, a "
      "cycle every this many seconds (a decimal number, at least 0.1), until SIGTERM or SIGINT",
      "SECONDS");
  std::string* metrics = fs.String(
      "metrics", defaults.metrics_address,
      "Serve the figures of the run or the follower over HTTP while it runs, at this address "
      "(127.0.0.1:9465, [::1]:9465, or :9465 for every address; port 0: one the kernel picks): "
      "GET /metrics for Prometheus, GET /healthz for a health check", "ADDR");
  std::string* metrics_file = fs.String(
      "metrics-file", defaults.metrics_file,
      "When the process ends, write the figures of -metrics and the exit status to this file "
      "(replaced whole), in the text format of node_exporter's textfile collector (for nightly "
      "runs)", "FILE");
  std::string* aws_region = fs.String(
      "aws-region", defaults.aws_region,
      "Sign every request with AWS Signature Version 4 for this region (an Amazon OpenSearch "
      "Service domain or a Serverless collection), with credentials from the AWS chain: the "
      "environment, a web identity, ~/.aws, a container's or the instance's", "REGION");
  std::string* aws_service = fs.String(
      "aws-service", cloud::kDomainService,
      "With -aws-region: the service the requests are signed for, es (a domain) or aoss (a "
      "Serverless collection); given alone, the region comes from AWS_REGION, AWS_DEFAULT_REGION "
      "or the profile", "NAME");
  std::string* cloud_id = fs.String(
      "cloud-id", "",
      "The Cloud ID of an Elastic Cloud deployment, in place of -es: the cluster's HTTPS URL is "
      "read from it", "ID");
  return Declared{es,      index,   esType, step,     from,         dry_run, since, workers,
                  version, progress, ghosts, subjects, changes_only, report,  cacert,
                  checkpoint, rate, retry_for, lean, cert, key, follow, metrics, metrics_file,
                  aws_region, aws_service, cloud_id};
}

}  // namespace

void DeclareOptions(platform::flags::FlagSet& fs) { Declare(fs); }

std::optional<Options> ParseOptions(const std::string& program,
                                    const std::vector<std::string>& args, std::string* output) {
  platform::flags::FlagSet fs(program);
  const auto [es, index, esType, step, from, dry_run, since, workers, version, progress, ghosts,
              subjects, changes_only, report, cacert, checkpoint, rate, retry_for, lean, cert, key,
              follow, metrics, metrics_file, aws_region, aws_service, cloud_id] =
      Declare(fs);
  auto outcome = fs.Parse(args);
  if (!outcome.ok) {
    *output = outcome.output;
    return std::nullopt;
  }
  // The options end at the first word that is not one, and the words from there on are not
  // used; an option among them would be dropped without a word (a -dry-run that does not hold).
  // After "--" they are words by the user's own choice.
  if (const std::vector<std::string>& rest = fs.Args(); !fs.EndedAtDashes()) {
    for (const std::string& word : rest) {
      if (LooksLikeOption(word)) {
        *output = "flag " + word + " comes after \"" + rest.front() +
                  "\", where the options end: it would not be used (put the options before any "
                  "other word)\n" + fs.Usage();
        return std::nullopt;
      }
    }
  }
  if (*version) {
    Options o;
    o.version = true;
    return o;
  }
  // An empty index name makes every request go to the whole cluster: a run would read and
  // write every index there (a settings file that lacks the line says -index "").
  if (index->empty()) {
    *output = "invalid value \"\" for flag -index: an empty name would read and write every index "
              "of the cluster\n" + fs.Usage();
    return std::nullopt;
  }
  if (*step <= 0) {
    *output = "invalid value \"" + std::to_string(*step) +
              "\" for flag -step: the scroll step must be greater than zero\n" + fs.Usage();
    return std::nullopt;
  }
  // The header's value goes into every request as it is: a line break in it would end the header.
  if (platform::http::FromEnvironment("THREADLINK_AUTHORIZATION").find_first_of("\r\n") !=
      std::string::npos) {
    *output = "THREADLINK_AUTHORIZATION holds a line break: it cannot be sent as a header\n";
    return std::nullopt;
  }
  if (!cacert->empty()) {
    if (auto s = platform::http::CheckCertificateFile(*cacert); !s.ok()) {
      *output = "invalid value \"" + *cacert + "\" for flag -cacert: " + s.message() + "\n" +
                fs.Usage();
      return std::nullopt;
    }
  }
  // The client certificate is read and checked here, once: a run never starts with one that the
  // handshakes could not present.
  ClientCertificate client;
  if (!key->empty() && cert->empty()) {
    *output = "flag -key needs -cert: a private key is presented only with its certificate\n" +
              fs.Usage();
    return std::nullopt;
  }
  if (!cert->empty()) {
    auto checked = ReadClientCertificate(*cert, *key);
    if (!checked.ok()) {
      *output = checked.status().message() + "\n" + fs.Usage();
      return std::nullopt;
    }
    client = std::move(checked).value();
  }
  if (!since->empty() && !IsIsoDate(*since)) {
    *output = "invalid value \"" + *since +
              "\" for flag -since: not an ISO 8601 date or date-time (2024-03-01, "
              "2024-03-01T10:20:30Z)\n" + fs.Usage();
    return std::nullopt;
  }
  if (*workers < 1 || *workers > kMaxWorkers) {
    *output = "invalid value \"" + std::to_string(*workers) +
              "\" for flag -workers: the number of workers must be from 1 to 64\n" + fs.Usage();
    return std::nullopt;
  }
  if (*rate < 0) {
    *output = "invalid value \"" + std::to_string(*rate) +
              "\" for flag -rate: a number of documents a second cannot be below zero (0: no "
              "limit)\n" + fs.Usage();
    return std::nullopt;
  }
  if (*retry_for < 0 || *retry_for > 86400) {
    *output = "invalid value \"" + std::to_string(*retry_for) +
              "\" for flag -retry-for: not a number of seconds from 0 to 86400\n" + fs.Usage();
    return std::nullopt;
  }
  if (*workers > 1 && *from != 0) {
    *output = "invalid value \"" + std::to_string(*from) +
              "\" for flag -from: the sliced scrolls of -workers have no common offset\n" +
              fs.Usage();
    return std::nullopt;
  }
  // A checkpoint's windows are of writes, not of dates or offsets.
  if (!checkpoint->empty() && (!since->empty() || *from != 0)) {
    *output = std::string("flag -checkpoint cannot be used with ") +
              (!since->empty() ? "-since" : "-from") +
              ": a checkpoint reads what was written since the last run, whatever its date\n" +
              fs.Usage();
    return std::nullopt;
  }
  double follow_seconds = 0;
  if (!follow->empty()) {
    char* end = nullptr;
    errno = 0;
    follow_seconds = std::strtod(follow->c_str(), &end);
    const bool decimal = follow->find_first_not_of("0123456789.") == std::string::npos;
    if (!decimal || end != follow->c_str() + follow->size() || errno != 0 ||
        !(follow_seconds >= 0.1) || follow_seconds > 86400) {
      *output = "invalid value \"" + *follow +
                "\" for flag -follow: not a number of seconds from 0.1 to 86400\n" + fs.Usage();
      return std::nullopt;
    }
    if (checkpoint->empty()) {
      *output = "flag -follow needs -checkpoint FILE: where it resumes after a restart\n" + fs.Usage();
      return std::nullopt;
    }
  }
  if (!metrics->empty()) {
    if (auto address = service::ParseListenAddress(*metrics); !address.ok()) {
      *output = "invalid value \"" + *metrics + "\" for flag -metrics: " +
                address.status().message() + "\n" + fs.Usage();
      return std::nullopt;
    }
  }
  if (*lean && !*changes_only && checkpoint->empty()) {
    *output = "flag -lean-read needs -changes-only or -checkpoint: a run that writes everything back "
              "needs every document whole\n" + fs.Usage();
    return std::nullopt;
  }
  // -cloud-id names the cluster in place of -es.
  std::string cluster = *es;
  if (fs.Given("cloud-id")) {
    if (fs.Given("es")) {
      *output = "flags -cloud-id and -es both name the cluster: give one of them\n" + fs.Usage();
      return std::nullopt;
    }
    auto url = platform::cloud_id::ElasticsearchUrl(*cloud_id);
    if (!url.ok()) {
      *output = "invalid value \"" + *cloud_id + "\" for flag -cloud-id: " +
                url.status().message() + "\n" + fs.Usage();
      return std::nullopt;
    }
    cluster = std::move(url).value();
  }
  // -aws-region (or -aws-service) signs every request: no password, API key or other
  // Authorization goes with a signature.
  cloud::AwsSigning signing;
  if (!aws_region->empty() || fs.Given("aws-service")) {
    if (*aws_service != cloud::kDomainService && *aws_service != cloud::kServerlessService) {
      *output = "invalid value \"" + *aws_service +
                "\" for flag -aws-service: the service is es (an OpenSearch Service domain) or "
                "aoss (a Serverless collection)\n" + fs.Usage();
      return std::nullopt;
    }
    if (!platform::http::FromEnvironment("THREADLINK_AUTHORIZATION").empty()) {
      *output = "THREADLINK_AUTHORIZATION is set, and -aws-region signs every request in its "
                "place: unset it (basic auth and API keys are not sent with a signature)\n";
      return std::nullopt;
    }
    for (const std::string& node : SplitNodes(cluster)) {
      if (platform::url::WithoutUserinfo(node) != node) {
        *output = "the -es URL " + platform::url::Redact(node) +
                  " holds credentials, and -aws-region signs every request in their place: "
                  "remove them from the URL\n";
        return std::nullopt;
      }
    }
    auto started = cloud::StartAwsSigning(*aws_region, *aws_service);
    if (!started.ok()) {
      *output = started.status().message() + "\n";
      return std::nullopt;
    }
    signing = std::move(started).value();
  }
  Options o{cluster,  *index,   *esType, *step,   *from,    *cacert,
            *dry_run, *since, *workers, *ghosts, *subjects, false, *progress, *report,
            *changes_only, *checkpoint};
  o.rate = *rate;
  o.retry_for = *retry_for;
  o.follow = follow_seconds;
  o.lean = *lean;
  o.cert = *cert;
  o.key = *key;
  o.cert_pem = std::move(client.cert_pem);
  o.key_pem = std::move(client.key_pem);
  o.key_password = std::move(client.key_password);
  o.cert_subject = std::move(client.subject);
  o.metrics_address = *metrics;
  o.metrics_file = *metrics_file;
  if (signing.signer) {
    o.aws_region = signing.region;
    o.aws_service = *aws_service;
    o.signer = std::move(signing.signer);
  }
  return o;
}

std::string VersionText() {
  return std::string("threadlink ") + THREADLINK_VERSION +
         "\nengines: Elasticsearch 6.x (6.7 and later guard writes), 7.x, 8.x and 9.x and OpenSearch "
         "1.x, 2.x and 3.x; tested on Elasticsearch 6.8.23, 7.17.28, 8.19.21 and 9.5.3 and "
         "OpenSearch 2.19.6 and 3.8.0\n";
}

}  // namespace threadlink

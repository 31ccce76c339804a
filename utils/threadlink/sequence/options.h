// What a run is asked to do: the options, as the command line gives them, and the configuration
// and HTTP settings a run builds from them. Parsing is the command line's (main/options.h); the
// stages of a run and the follower take this record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "elastic/conf.h"
#include "platform/http.h"
#include "service/metrics.h"

namespace threadlink {

inline constexpr char kDefaultHost[] = "http://127.0.0.1:9200";
// How long one request may keep failing for a reason that may pass, unless -retry-for says.
inline constexpr int64_t kDefaultRetryFor = 300;

struct Options {
  std::string es = kDefaultHost;
  std::string index = "dide";
  std::string esType = "post";
  int64_t step = 100;
  int64_t from = 0;
  std::string cacert;  // a PEM file of the authorities to trust; empty: the system's
  bool dry_run = false;  // read and decide, write nothing back
  std::string since;     // read only the messages dated at or after it; empty: all
  int64_t workers = 1;   // connections to read and write over at once
  bool ghosts = false;    // placeholders for missing parents, loops cut, late parents
  bool subjects = false;  // top posts with a reply prefix joined to their thread by subject
  bool version = false;   // print the version and the engines known, and end
  bool progress = true;   // a status line at the bottom of a terminal while the run goes on
  std::string report{};   // a file for the thread-health page; empty: none
  // Write back only the documents whose topic the run changes, after a refresh of the index.
  bool changes_only = false;
  // A file that tells where the index's shards stood when the last run that ended well began
  // (or past that run's own writes, where the shards took nothing else meanwhile): the run reads
  // only what was written after, writes only what changes, and saves it anew.
  std::string checkpoint{};
  int64_t rate = 0;  // at most this many documents a second, read and written; 0: no limit
  // Seconds one request may keep failing for a reason that may pass (a busy or upgrading
  // cluster: platform/retry.h) before it fails; 0: each request is tried once. The command line's
  // default is kDefaultRetryFor; a record made in code tries once unless told.
  int64_t retry_for = 0;
  // Above 0: follow the index, a cycle every this many seconds (-follow), from the checkpoint.
  double follow = 0;
  // With changes_only or checkpoint: pages of the fields that decide threads alone, the documents
  // written fetched whole before.
  bool lean = false;
  // A client certificate for a cluster that asks for one: the PEM file of the certificate with its
  // chain, and the file of its private key (empty: the key is in the certificate's file).
  std::string cert{}, key{};
  // What ParseOptions read from those files and checked, and the key's passphrase (from
  // THREADLINK_KEY_PASSWORD): the run presents these texts, whatever becomes of the files.
  std::string cert_pem{}, key_pem{}, key_password{};
  std::string cert_subject{};  // the certificate's subject, "CN=name,O=org"
  // Where to serve the figures and the health over HTTP (-metrics, "127.0.0.1:9465"); empty: not
  // served.
  std::string metrics_address{};
  // A file for the figures as the process ends (-metrics-file); empty: none.
  std::string metrics_file{};
  // An AWS-managed cluster (-aws-region, -aws-service): every request signed for this service
  // ("es" or "aoss") in this region by the signer, which holds the credentials; null: none is
  // signed.
  std::string aws_region{}, aws_service{};
  std::shared_ptr<platform::http::Signer> signer{};
  // The figures the run, the follower and every HTTP client of the run feed (made by the command
  // line's run for the two above, and outliving the run); null: none are kept.
  std::shared_ptr<service::Metrics> metrics{};
};

// The configuration the run starts with.
Conf BuildConf(const Options& o);

// The options of the run's HTTP clients: those of the environment, the -cacert file, the
// client certificate of -cert and -key, and the retries of -retry-for (with a weather of their
// own: each call starts a run's); every exchange counted in o.metrics, when there are figures.
platform::http::Options HttpOptions(const Options& o);

}  // namespace threadlink

// The tool's command line.
#pragma once

#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "elastic/conf.h"
#include "platform/flags.h"

namespace threadlink {

inline constexpr char kDefaultHost[] = "http://127.0.0.1:9200";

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
  // A file that tells where the index's shards stood when the last run that ended well began:
  // the run reads only what was written after, writes only what changes, and saves it anew.
  std::string checkpoint{};
  int64_t rate = 0;  // at most this many documents a second, read and written; 0: no limit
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
};

// What -version prints.
std::string VersionText();

inline constexpr int64_t kMaxWorkers = 64;

// True for an ISO 8601 date (2024-03-01) or date-time (2024-03-01T10:20, 2024-03-01T10:20:30,
// with a fraction of a second and a zone, Z or +03:00 or +0300, after it), with a real day of a
// real month and a time within the day.
bool IsIsoDate(std::string_view s);

// Declares the tool's options in fs, with their defaults and help texts, and the end of the usage
// text: the one table that ParseOptions parses and the manual page describes.
void DeclareOptions(platform::flags::FlagSet& fs);

// Parses the arguments after the program name. Returns the options, or nothing after putting in
// *output what the user must see (a message and the usage text, or the usage text for help);
// the process then ends with status 2. A step of zero or less is refused, since the pages would
// never reach the end of the index; so is a -cacert file that cannot be read or holds no
// certificate, a -cert or -key that cannot be presented (a file that cannot be read, no
// certificate, no key, a key not the certificate's, an encrypted key that the passphrase of
// THREADLINK_KEY_PASSWORD does not open), -key without -cert, and a rate below zero.
std::optional<Options> ParseOptions(const std::string& program,
                                    const std::vector<std::string>& args, std::string* output);

// The configuration the run starts with.
Conf BuildConf(const Options& o);

// The options of the run's HTTP clients: those of the environment, the -cacert file, and the
// client certificate of -cert and -key.
platform::http::Options HttpOptions(const Options& o);

}  // namespace threadlink

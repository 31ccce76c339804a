#include "main/manual.h"

#include <map>

#include "main/exit_status.h"
#include "main/options.h"
#include "platform/flags.h"

namespace threadlink {

namespace {

// The word that stands for an option's value in the manual page; FILE also makes the completion
// offer file names after the option. A switch has none.
std::string ValueName(const platform::flags::FlagSet::Info& f) {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"aws-region", "REGION"}, {"aws-service", "NAME"}, {"cacert", "FILE"}, {"cert", "FILE"},
      {"checkpoint", "FILE"}, {"cloud-id", "ID"}, {"es", "URL"},
      {"esType", "TYPE"}, {"follow", "SECONDS"},
      {"from", "N"},      {"index", "NAME"}, {"key", "FILE"},    {"metrics", "ADDR"},
      {"metrics-file", "FILE"}, {"report", "FILE"},
      {"retry-for", "SECONDS"},
      {"since", "DATE"},  {"step", "N"},     {"workers", "N"}};
  if (f.kind.empty()) return "";
  auto it = kNames.find(f.name);
  if (it != kNames.end()) return it->second;
  return f.kind == "int" ? "N" : "STRING";
}

// Text that roff prints as it stands: backslashes, hyphens and quotes escaped, and no line
// beginning with a period (which would make it a request).
std::string Roff(std::string_view s) {
  std::string out;
  bool line_start = true;
  for (char c : s) {
    if (line_start && c == '.') out += "\\&";
    line_start = c == '\n';
    switch (c) {
      case '\\': out += "\\e"; break;
      case '-': out += "\\-"; break;
      case '\'': out += "\\(aq"; break;
      case '"': out += "\\(dq"; break;
      default: out += c;
    }
  }
  return out;
}

std::vector<platform::flags::FlagSet::Info> Table() {
  platform::flags::FlagSet fs("threadlink");
  DeclareOptions(fs);
  return fs.Declared();
}

}  // namespace

std::string ManPage() {
  platform::flags::FlagSet fs("threadlink");
  DeclareOptions(fs);
  std::string page =
      ".\\\" Made by threadlink_man from the table of options that the usage text is made from.\n"
      ".TH THREADLINK 1 \"\" \"threadlink " THREADLINK_VERSION "\" \"User Commands\"\n"
      ".nh\n.ad l\n"
      ".SH NAME\n"
      "threadlink \\- repair the thread structure of a message archive in an Elasticsearch or "
      "OpenSearch index\n"
      ".SH SYNOPSIS\n.B threadlink\n";
  for (const auto& f : fs.Declared()) {
    const std::string value = ValueName(f);
    page += "[\\fB\\-" + Roff(f.name) + "\\fR" + (value.empty() ? "" : " \\fI" + value + "\\fR") +
            "]\n";
  }
  page +=
      ".SH DESCRIPTION\n"
      ".B threadlink\n"
      "pages through every message of an index, gives each top post without a topic a fresh "
      "topic id and hands topics down reply chains, then writes the documents back in bulk, "
      "guarded so that another writer\\(aqs work is never undone. It decides every topic before "
      "it writes anything; the log goes to standard error.\n"
      ".PP\n"
      "An option begins with one hyphen or two. A value follows the option as "
      "\\fB\\-name=value\\fR or as the next argument; a switch is turned on by its name alone, "
      "and \\fB\\-name=true\\fR or \\fB\\-name=false\\fR say which. Parsing stops at the first "
      "argument that is not an option. \\fB\\-h\\fR prints the usage text, which lists the same "
      "options, and ends with status 2.\n"
      ".SH OPTIONS\n";
  for (const auto& f : fs.Declared()) {
    const std::string value = ValueName(f);
    page += ".TP\n.B \\-" + Roff(f.name) + (value.empty() ? "" : " \\fI" + value + "\\fR") + "\n";
    page += Roff(f.usage) + ".\n.br\nDefault: ";
    if (f.kind == "string") {
      page += f.def.empty() ? std::string("none") : "\\fB" + Roff("\"" + f.def + "\"") + "\\fR";
    } else {
      page += "\\fB" + Roff(f.def) + "\\fR";
    }
    page += ".\n";
  }
  page += ".PP\n" + Roff(fs.Epilogue());
  if (!page.ends_with('\n')) page += '\n';

  struct Row {
    int status;
    const char* text;
  };
  const Row statuses[] = {
      {kExitSuccess,
       "Everything was counted, read and written; a follower stopped between cycles or while a "
       "cycle waited for the cluster. The statuses are alike for a single run, a -checkpoint run "
       "and -follow."},
      {kExitFatal,
       "The run stopped before writing anything: a page failed (also after -retry-for), or what "
       "can never pass, said at once in every mode: a URL no request can be built on, credentials "
       "refused, a missing "
       "index, a checkpoint file that cannot be used or written (or one that belongs to another "
       "index or cluster), an index that cannot be repaired safely. A follower ends with it only "
       "for what can never pass, before its first cycle or at any later one (credentials "
       "revoked, the index deleted); it tries everything else again, for as long as it takes."},
      {kExitUsage,
       "The command line cannot be parsed (an option after a word where the options end, an empty "
       "-index, a value out of range), or -h. Nothing was sent."},
      {kExitIncomplete,
       "The run went to its end, but the count failed, or some documents were not written or "
       "were left as they stand; the last log line says how many. Never a follower's: it tries "
       "the cycle again instead, its checkpoint kept as the last cycle that ended well saved "
       "it."},
      {kExitInterrupted,
       "SIGINT stopped the run, or a follower's cycle while it read or wrote: no new batch was "
       "sent, those in flight were answered, the threads written stand whole, and another run "
       "finishes the repair. A second signal ends it at once."},
      {kExitTerminated, "SIGTERM stopped the run, as SIGINT does."},
  };
  page += ".SH EXIT STATUS\n";
  for (const Row& r : statuses) {
    page += ".TP\n.B " + std::to_string(r.status) + "\n" + Roff(r.text) + "\n";
  }

  struct Entry {
    const char* term;
    const char* text;
  };
  const Entry environment[] = {
      {"AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN",
       "With -aws-region or -aws-service: the credentials that sign the requests, first of the "
       "places the AWS tools look in. Then a web identity (AWS_WEB_IDENTITY_TOKEN_FILE with "
       "AWS_ROLE_ARN and AWS_ROLE_SESSION_NAME, traded with STS at AWS_ENDPOINT_URL_STS or the "
       "region's endpoint), the shared files (AWS_PROFILE of AWS_SHARED_CREDENTIALS_FILE, else "
       "~/.aws/credentials, then AWS_CONFIG_FILE, else ~/.aws/config), a container's endpoint "
       "(AWS_CONTAINER_CREDENTIALS_FULL_URI or AWS_CONTAINER_CREDENTIALS_RELATIVE_URI, with "
       "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE or AWS_CONTAINER_AUTHORIZATION_TOKEN), and the "
       "instance metadata service (AWS_EC2_METADATA_SERVICE_ENDPOINT; none with "
       "AWS_EC2_METADATA_DISABLED=true). Temporary credentials are fetched again before they "
       "expire; none is ever logged. None found: a command-line error (status 2) naming each place "
       "looked in."},
      {"AWS_REGION, AWS_DEFAULT_REGION",
       "The region the requests are signed for when -aws-region does not name one (then the "
       "profile's region in the config file)."},
      {"CREDENTIALS_DIRECTORY",
       "The folder of the credentials that systemd hands a unit with LoadCredential=, readable by "
       "the service alone. Its files authorization and key-password, when there, stand for "
       "THREADLINK_AUTHORIZATION and THREADLINK_KEY_PASSWORD, the line breaks at their end dropped; "
       "one that is empty or cannot be read, or whose variable is set too, is a command-line error "
       "(status 2). The certificate and its key are named with -cert and -key (%d/cert.pem in the "
       "unit). One info line names each credential taken, never its value."},
      {"HTTP_PROXY, http_proxy",
       "The proxy for http:// URLs. Of each pair, the upper-case form is taken when it is set and "
       "not empty, the lower-case one otherwise."},
      {"HTTPS_PROXY, https_proxy", "The proxy for https:// URLs."},
      {"NOTIFY_SOCKET",
       "Set by systemd for a unit of Type=notify: a follower (-follow) tells it READY=1 once its "
       "first cycle's checks passed and its reading began (or once it rides out a cluster that "
       "fails), each cycle's line as its STATUS (an idle cycle's too, and the warning of a cycle "
       "that failed), and STOPPING=1 at SIGTERM or SIGINT. Without it nothing is sent."},
      {"NO_PROXY, no_proxy",
       "Hosts never reached through a proxy, separated by commas: names (a name also covers its "
       "subdomains), names with a port, IP addresses, CIDR blocks, or * for all. Localhost and "
       "loopback addresses are never proxied."},
      {"SSL_CERT_FILE",
       "A PEM bundle of the certificate authorities to trust, in place of the system's bundle. "
       "-cacert takes the place of it and of SSL_CERT_DIR."},
      {"SSL_CERT_DIR",
       "A directory of hashed certificates (as openssl rehash makes), or a list of them separated "
       "by colons, in place of the system's directory."},
      {"THREADLINK_AUTHORIZATION",
       "When set, its value is sent as the Authorization header of every request (for example "
       "ApiKey ENCODED or Basic BASE64), and credentials in the -es URL are not sent. Its value is "
       "never logged; a line break in it is a command-line error (status 2). Under systemd it can "
       "come from the credential authorization instead (see CREDENTIALS_DIRECTORY)."},
      {"THREADLINK_KEY_PASSWORD",
       "The passphrase of an encrypted private key of -key (or of -cert, when the key is in its "
       "file). Read only with -cert, and never logged; a passphrase missing or wrong for an "
       "encrypted key is a command-line error (status 2). Under systemd it can come from the "
       "credential key-password instead (see CREDENTIALS_DIRECTORY)."},
      {"TMPDIR",
       "The directory of the spill file that holds the documents of an archive of more than "
       "50,000 messages during the run (/tmp when it is not set or empty). The file is removed "
       "however the run ends."},
      {"WATCHDOG_USEC, WATCHDOG_PID",
       "Set by systemd for a unit with WatchdogSec= (WATCHDOG_PID, when set, must be the "
       "follower's process): with NOTIFY_SOCKET, a follower sends WATCHDOG=1 at most every half of "
       "the period, from the work that goes on (each page read, batch written, request waiting for "
       "its next try, and the wait between cycles), so that a cycle held still stops the pings; "
       "until READY=1, each ping extends the start's timeout by a period."},
  };
  page += ".SH ENVIRONMENT\n";
  for (const Entry& v : environment) {
    page += ".TP\n.B " + Roff(v.term) + "\n" + Roff(v.text) + "\n";
  }

  const Entry examples[] = {
      {"threadlink -es http://127.0.0.1:9200 -index dide", "Repair the whole archive."},
      {"threadlink -index dide -dry-run", "Tell what a run would do, and write nothing."},
      {"threadlink -index dide -since 2024-03-01 -workers 4",
       "Repair what came since a date, over 4 connections."},
      {"threadlink -es http://n1:9200,http://n2:9200 -workers 4 -index dide",
       "Spread the work over the nodes of a cluster."},
      {"threadlink -index dide -ghosts -subjects",
       "Also thread broken chains, loops and \"Re:\" subjects."},
      {"threadlink -index dide -dry-run -report health.html",
       "Write how broken the threads are, and what a run would fix, as an HTML page."},
      {"threadlink -index dide -changes-only",
       "A nightly repair: write back only what changes."},
      {"threadlink -index dide -checkpoint dide.checkpoint -follow 0.2",
       "Follow the archive as a service: thread the mail as it arrives, a cycle every 0.2 s (the "
       "package's unit threadlink-follow@.service runs it from /etc/threadlink/INSTANCE.conf)."},
      {"THREADLINK_AUTHORIZATION=\"ApiKey $ENCODED\" \\\n"
       "  threadlink -es https://es.example:9200 -index dide -cacert http_ca.crt",
       "A secured cluster with its own certificate authority and an API key."},
      {"threadlink -es https://es.example:9200 -index dide -cacert http_ca.crt \\\n"
       "  -cert threadlink.crt -key threadlink.key",
       "A cluster that knows its clients by their certificates."},
  };
  page += ".SH EXAMPLES\n";
  for (const Entry& e : examples) {
    page += ".PP\n" + Roff(e.text) + "\n.RS\n.nf\n" + Roff(e.term) + "\n.fi\n.RE\n";
  }

  const Entry files[] = {
      {"-checkpoint FILE",
       "JSON: the index it belongs to, the cluster's id, and each shard's marks. Written whole "
       "into a new file beside it, then renamed over it, only after a run or cycle that ended "
       "well; its folder must exist and take new files."},
      {"/etc/threadlink/INSTANCE.conf",
       "The settings of threadlink-follow@INSTANCE.service (environment lines: THREADLINK_ES, "
       "THREADLINK_INDEX, THREADLINK_FOLLOW, THREADLINK_OPTIONS)."},
      {"/var/lib/threadlink/INSTANCE/checkpoint",
       "The checkpoint of the unit's follower, in its state directory (a cron line keeps its own, "
       "at the path it names)."},
      {"/usr/lib/systemd/system/threadlink-follow@.service", "The unit that follows one archive."},
      {"/usr/share/doc/threadlink/examples/follow.conf", "A settings file to copy."},
  };
  page += ".SH FILES\n";
  for (const Entry& f : files) {
    page += ".TP\n.I " + Roff(f.term) + "\n" + Roff(f.text) + "\n";
  }
  page += ".SH SEE ALSO\n"
          ".BR systemctl (1),\n"
          ".BR journalctl (1),\n"
          ".BR systemd.exec (5),\n"
          ".BR crontab (5)\n";
  return page;
}

std::string BashCompletion() {
  std::string options, valued, files;
  for (const auto& f : Table()) {
    const std::string value = ValueName(f);
    options += (options.empty() ? "-" : " -") + f.name;
    if (value == "FILE") {
      files += (files.empty() ? "" : "|") + ("-" + f.name) + "|--" + f.name;
    } else if (!value.empty()) {
      valued += (valued.empty() ? "" : "|") + ("-" + f.name) + "|--" + f.name;
    }
  }
  std::string script =
      "# bash completion for threadlink: made by threadlink_man from the table of options that\n"
      "# the usage text is made from.\n"
      "_threadlink() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=\n"
      "  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
      "  COMPREPLY=()\n"
      "  case $prev in\n";
  if (!files.empty()) {
    script += "    " + files +
              ")\n"
              "      compopt -o filenames 2>/dev/null\n"
              "      local IFS=$'\\n'\n"
              "      COMPREPLY=($(compgen -f -- \"$cur\"))\n"
              "      return 0 ;;\n";
  }
  if (!valued.empty()) script += "    " + valued + ")\n      return 0 ;;\n";
  script +=
      "  esac\n"
      "  if [[ $cur == -* ]]; then\n"
      "    COMPREPLY=($(compgen -W '" + options + "' -- \"$cur\"))\n"
      "  fi\n"
      "  return 0\n"
      "}\n"
      "complete -F _threadlink threadlink\n";
  return script;
}

}  // namespace threadlink

#include "main/options.h"

#include "platform/flags.h"

namespace threadlink {

std::optional<Options> ParseOptions(const std::string& program,
                                    const std::vector<std::string>& args, std::string* output) {
  platform::flags::FlagSet fs(program);
  fs.SetEpilogue(
      "Exit status: 0 when everything was counted, read and written; 1 when the run stopped\n"
      "(a failed page: nothing is written back then); 2 for the command line; 3 when the run\n"
      "went to its end but the count or some writes failed (its last log line tells how many).\n");
  Options defaults;
  std::string* es = fs.String("es", defaults.es, "Elasticsearch URL");
  std::string* index = fs.String("index", defaults.index, "Elasticsearch index");
  std::string* esType = fs.String("esType", defaults.esType, "Elasticsearch document type");
  int64_t* step = fs.Int("step", defaults.step, "Scroll step");
  int64_t* from = fs.Int("from", defaults.from, "Scroll from");
  bool* dry_run = fs.Bool("dry-run", defaults.dry_run,
                          "Read and decide as usual, but send no bulk request; the log ends with "
                          "what a run would have done");
  std::string* cacert =
      fs.String("cacert", defaults.cacert,
                "PEM file of the certificate authorities to trust, in place of the system's");
  auto outcome = fs.Parse(args);
  if (!outcome.ok) {
    *output = outcome.output;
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
  return Options{*es, *index, *esType, *step, *from, *cacert, *dry_run};
}

platform::http::Options HttpOptions(const Options& o) {
  platform::http::Options http;
  if (!o.cacert.empty()) {
    http.ca_file = o.cacert;
    http.ca_file_only = true;
  }
  return http;
}

Conf BuildConf(const Options& o) {
  Conf c;
  c.ES = d2ad::ESConf{o.es, o.index, o.esType};
  c.Step = o.step;
  c.From = o.from;
  return c;
}

}  // namespace threadlink

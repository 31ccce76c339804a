// The SigV4 signing front and credential stand-ins of aws_front.py, run for a test as a child
// process: a front that checks each request's signature with botocore's signer before passing
// it to a node, and the container endpoint, instance metadata service and STS that hand out the
// temporary credentials it takes. See aws_front.py for what each checks and answers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/scratch_dir.h"

namespace test_support {

class AwsFront {
 public:
  // Starts aws_front.py with `args` (e.g. {"--upstream", node_url, "--static", "AK:SECRET"};
  // --ports-file is added here) and waits until it listens, at most `start_within_ms`. ok()
  // says whether it did; error() says why not, with what the script wrote to standard error.
  explicit AwsFront(const std::vector<std::string>& args, int start_within_ms = 20000);
  // Kills the script (SIGKILL) and reaps it.
  ~AwsFront();
  AwsFront(const AwsFront&) = delete;
  AwsFront& operator=(const AwsFront&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // The ports, 0 when it did not start.
  int front_port() const { return front_; }
  int control_port() const { return control_; }
  int container_port() const { return container_; }
  int imds_port() const { return imds_; }
  int sts_port() const { return sts_; }

  // "http://127.0.0.1:PORT" of the front: where the tool is pointed.
  std::string url() const;
  // The value of AWS_CONTAINER_CREDENTIALS_FULL_URI: "http://127.0.0.1:PORT/creds".
  std::string container_uri() const;
  // The value of AWS_EC2_METADATA_SERVICE_ENDPOINT: "http://127.0.0.1:PORT".
  std::string imds_url() const;
  // The value of AWS_ENDPOINT_URL_STS: "http://127.0.0.1:PORT".
  std::string sts_url() const;

  // The text of GET /__front/stats (a JSON object); empty when it could not be fetched.
  std::string Stats() const;
  // A number of the stats by its dotted path ("passed", "refused_by_reason.clock skew",
  // "handed_out.container"): 0 for one the stats do not hold (a reason never seen), nothing when
  // the stats could not be fetched or read, or the path names no number.
  std::optional<int64_t> Count(std::string_view path) const;
  // The same, read from a text Stats() gave.
  static std::optional<int64_t> CountIn(std::string_view stats, std::string_view path);
  // Clears the counts (POST /__front/reset); false when it failed.
  bool Reset() const;
  // Makes the front take one more set of credentials (POST /__front/credentials): a session
  // token and an ISO expiration ("2020-01-01T00:00:00Z") for temporary ones, both empty for a
  // long-term key. False when it failed.
  bool AddCredentials(const std::string& access_key, const std::string& secret_key,
                      const std::string& session_token = "",
                      const std::string& expiration = "") const;

  // Where the script is.
  static std::string ScriptPath();

 private:
  ScratchDir dir_{"aws-front"};
  pid_t pid_ = -1;
  bool ok_ = false;
  std::string error_;
  int front_ = 0, control_ = 0, container_ = 0, imds_ = 0, sts_ = 0;
};

// The environment entries (NAME=VALUE, for RunProgram) under which a program finds no AWS
// credentials, region or endpoint but those of `more`, which follow: every variable of the
// credentials' chain emptied (an empty one counts as unset), the shared files pointed at files
// that do not exist under `home` (also HOME), the instance metadata service off, and no
// THREADLINK_AUTHORIZATION.
std::vector<std::string> BareAwsEnvironment(const std::string& home,
                                            const std::vector<std::string>& more = {});

}  // namespace test_support

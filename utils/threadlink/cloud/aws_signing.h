// A run against an AWS-managed cluster (-aws-region, -aws-service): the signer every HTTP client
// of the run signs its requests with, made once the credentials are found.
#pragma once

#include <memory>
#include <string>

#include "platform/aws/credentials.h"
#include "platform/http.h"
#include "platform/status.h"

namespace threadlink::cloud {

// The AWS services whose requests are signed: an OpenSearch Service domain, a Serverless
// collection.
inline constexpr char kDomainService[] = "es";
inline constexpr char kServerlessService[] = "aoss";

struct AwsSigning {
  std::shared_ptr<platform::http::Signer> signer;
  std::string region;  // the region the requests are signed for
};

// The signer for `service` in the region `given` (else AWS_REGION, AWS_DEFAULT_REGION, the
// profile's), with credentials from the standard chain, fetched once here and again before they
// expire. Fails when no region is named anywhere, or no credentials are found (the error names
// each place looked in), or a place that is set up fails.
platform::Result<AwsSigning> StartAwsSigning(
    const std::string& given, const std::string& service,
    platform::aws::Environment env = platform::aws::ProcessEnvironment());

}  // namespace threadlink::cloud

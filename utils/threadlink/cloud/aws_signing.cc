#include "cloud/aws_signing.h"

#include "platform/aws/signer.h"
#include "platform/aws/sources.h"

namespace threadlink::cloud {

platform::Result<AwsSigning> StartAwsSigning(const std::string& given, const std::string& service,
                                             platform::aws::Environment env) {
  namespace aws = platform::aws;
  const std::string region = aws::ResolveRegion(given, env);
  if (region.empty()) {
    return platform::Status::Error(
        "flag -aws-service needs a region: none is given by -aws-region, AWS_REGION, "
        "AWS_DEFAULT_REGION or the profile's region in the AWS config file");
  }
  aws::SourceSettings settings;
  settings.env = std::move(env);
  settings.region = region;
  std::shared_ptr<aws::CredentialChain> chain = aws::CredentialChain::Standard(settings);
  auto provider = std::make_shared<aws::CredentialProvider>([chain] { return chain->Fetch(); });
  if (auto first = provider->Get(); !first.ok()) return first.status();
  return AwsSigning{aws::NewSigner(std::move(provider), aws::Scope{region, service}), region};
}

}  // namespace threadlink::cloud

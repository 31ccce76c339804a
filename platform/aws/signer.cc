#include "platform/aws/signer.h"

#include "platform/aws/refusal.h"

namespace platform::aws {
namespace {

class AwsSigner final : public http::Signer {
 public:
  AwsSigner(std::shared_ptr<CredentialProvider> credentials, Scope scope,
            std::function<std::chrono::system_clock::time_point()> now)
      : credentials_(std::move(credentials)), scope_(std::move(scope)), now_(std::move(now)) {}

  Result<std::vector<std::pair<std::string, std::string>>> Sign(
      const http::Request& req) override {
    Result<Credentials> creds = credentials_->Get();
    if (!creds.ok()) return Status::Error("cannot sign the request: " + creds.status().message());
    // Host is sent as it is signed, whatever form the URL gives it.
    Result<std::string> host = HostHeader(req.url);
    if (!host.ok()) return host.status();
    http::Request hosted = req;  // the body is a view: only the headers are copied
    hosted.headers.emplace_back("Host", host.value());
    Result<Headers> added = aws::Sign(hosted, creds.value(), scope_, now_());
    if (!added.ok()) return added.status();
    Headers out = std::move(added).value();
    out.emplace_back("Host", std::move(host).value());
    return out;
  }

  Status Refused(std::string_view body, bool first, bool* again) override {
    const Refusal refusal = ReadRefusal(body);
    if (first && refusal.kind == RefusalKind::kExpiredToken) {
      credentials_->Renew();
      *again = true;
    }
    // A signature or credentials the service will not take fail every request alike, as
    // credentials refused do; an identity not admitted may still do what it is let do.
    const bool credentials = refusal.kind != RefusalKind::kNotAdmitted &&
                             refusal.kind != RefusalKind::kUnknown;
    return Status::Error(credentials ? Code::kUnauthorized : Code::kDenied,
                         "answered 403 Forbidden: " + DescribeRefusal(refusal));
  }

 private:
  const std::shared_ptr<CredentialProvider> credentials_;
  const Scope scope_;
  const std::function<std::chrono::system_clock::time_point()> now_;
};

}  // namespace

std::shared_ptr<http::Signer> NewSigner(std::shared_ptr<CredentialProvider> credentials,
                                        Scope scope,
                                        std::function<std::chrono::system_clock::time_point()> now) {
  return std::make_shared<AwsSigner>(std::move(credentials), std::move(scope), std::move(now));
}

}  // namespace platform::aws

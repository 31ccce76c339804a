// The signer the HTTP clients use for an AWS-managed cluster: every request signed with
// Signature Version 4 (sigv4.h) with the credentials a provider holds at that moment, and a
// 403 read for what AWS says went wrong (refusal.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/aws/credentials.h"
#include "platform/aws/sigv4.h"
#include "platform/http.h"

namespace platform::aws {

// A signer for `scope` over `credentials`. A refusal for an expired token has the credentials
// fetched again and the request sent once more; every other refusal (and a second one) is the
// request's error.
std::shared_ptr<http::Signer> NewSigner(
    std::shared_ptr<CredentialProvider> credentials, Scope scope,
    std::function<std::chrono::system_clock::time_point()> now = &std::chrono::system_clock::now);

}  // namespace platform::aws

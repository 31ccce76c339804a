// AWS Signature Version 4 for the requests of a managed cluster (Amazon OpenSearch Service "es",
// OpenSearch Serverless "aoss"): the headers that prove who sends a request, computed from the
// request as it goes out, with OpenSSL's HMAC-SHA256 and SHA-256. Pure computation: no I/O, no
// clock of its own, safe from any thread.
//
// What is signed, as the services check it:
//   - the method;
//   - the path as the URL holds it (already percent-encoded for the wire), with "." and ".."
//     segments resolved and empty segments dropped, then every byte outside A-Za-z0-9-._~ and
//     '/' percent-encoded again (%XX, upper-case): a '%' of the wire form becomes "%25", so a
//     segment the URL encoded once is encoded twice in the signature. The services other than
//     S3 compute it so from the path they receive;
//   - the query's parameters, each key and value percent-decoded from the wire and encoded
//     again (every byte outside A-Za-z0-9-._~), sorted by key and then by value, repeated keys
//     kept, a key without '=' signed as "key="; a '+' is a plus sign, not a space;
//   - the headers Host (from the URL unless the request names one: lower-case, with its port
//     when not the scheme's default), Content-Type and every X-Amz-*: lower-case names, values
//     trimmed and inner runs of blanks folded to one space, repeated ones joined with ','.
//     Nothing else: Connection, Transfer-Encoding, Accept-Encoding, User-Agent and the like may
//     be changed or dropped on the way by a proxy or load balancer, and a signed header that
//     changes breaks the signature;
//   - the SHA-256 of the body.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/aws/credentials.h"
#include "platform/http.h"
#include "platform/status.h"

namespace platform::aws {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Where a signature is valid: the region ("eu-west-1") and the service ("es" or "aoss").
struct Scope {
  std::string region;
  std::string service;
};

// The headers to add to `req` for it to be accepted as sent by the holder of `creds` at `now`:
// Authorization, X-Amz-Date, x-amz-content-sha256 (the body's SHA-256, always sent and signed)
// and, with a session token, X-Amz-Security-Token. Headers of those names that req already
// carries are left out of the signature (the caller replaces them), so a request can be signed
// again for another try. Fails when the URL cannot be read (no scheme or host).
Result<Headers> Sign(const http::Request& req, const Credentials& creds, const Scope& scope,
                     std::chrono::system_clock::time_point now);

// The Authorization header's value for req exactly as it is: its own X-Amz-Date (which must
// match `now`'s second) and other X-Amz-* headers are signed, nothing is added. Sign is this
// over req and the headers it adds.
Result<std::string> Authorization(const http::Request& req, const Credentials& creds,
                                  const Scope& scope, std::chrono::system_clock::time_point now);

// The canonical request that Authorization signs, with `payload_hash` as its last line (what
// a server that refuses a signature shows as what it computed).
Result<std::string> CanonicalRequest(const http::Request& req, std::string_view payload_hash);

// The Host header's value that a request to url is signed with: the host in lower case, with
// its port when not the scheme's default. Fails on a URL without a scheme or host.
Result<std::string> HostHeader(std::string_view url);

// "20150830T123600Z": the moment in the form X-Amz-Date takes (UTC, whole seconds).
std::string AmzDate(std::chrono::system_clock::time_point t);

// Lower-case hexadecimal SHA-256 of data.
std::string Sha256Hex(std::string_view data);

// s with every byte outside A-Za-z0-9-._~ as %XX (upper-case hex), and '/' kept when keep_slash.
std::string UriEncode(std::string_view s, bool keep_slash = false);

}  // namespace platform::aws

#include "sequence/options.h"

#include "cloud/unserved.h"
#include "elastic/answer.h"
#include "platform/retry.h"

namespace threadlink {

platform::http::Options HttpOptions(const Options& o) {
  platform::http::Options http;
  if (!o.cacert.empty()) {
    http.ca_file = o.cacert;
    http.ca_file_only = true;
  }
  if (!o.cert_pem.empty()) {
    http.client_cert = o.cert_pem;
    http.client_key = o.key_pem;
    http.key_password = o.key_password;
  }
  http.retry.retry_for = std::chrono::seconds(o.retry_for);
  http.retry.classify = ClassifyAnswer;
  // A follower's requests ask again at least once a second, whatever the trouble: the mail that
  // waits is threaded within a second of the cluster's return.
  if (o.follow > 0) http.retry.longest_pause = std::chrono::seconds(1);
  http.weather = std::make_shared<platform::http::Weather>();
  if (o.signer) {
    http.signer = o.signer;
    http.authorization.clear();
  }
  if (o.metrics) http.on_exchange = service::ExchangeHook(o.metrics);
  return http;
}

Conf BuildConf(const Options& o) {
  Conf c;
  c.ES = d2ad::ESConf{o.es, o.index, o.esType};
  c.Step = o.step;
  c.From = o.from;
  c.Since = o.since;
  c.Workers = static_cast<int>(o.workers);
  c.RetryFor = std::chrono::seconds(o.retry_for);
  c.Unserved = std::make_shared<cloud::Unserved>();
  return c;
}

}  // namespace threadlink

#include "d2ad/elastic.h"

#include "d2ad/json.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/url.h"
#include "request.h"
#include "topicid.h"

namespace d2ad {

namespace http = platform::http;
namespace log = platform::log;
using platform::Result;
using platform::Status;

namespace internal {

Result<std::string> doRequest(const std::string& uri, const std::string& data,
                              const std::string& method) {
  auto r = http::Default().Do({method, uri, data, true, {{"Content-Type", "application/json"}}});
  if (!r.ok()) return r.status();
  return std::move(r.value().body);
}

std::string searchURI(const ESConf& es) {
  return es.Host + es.Dialect.SearchPath(es.Index, es.Type);
}

std::string putURI(const ESConf& es, std::string_view id) {
  return es.Host + es.Dialect.DocumentsPath(es.Index, es.Type) + PathSegmentEscape(id);
}

std::string PathSegmentEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace internal

Status ESConf::CheckID(const std::string& id) const {
  std::string searchQ = "{\"query\": {\"match\": {\"_id\": ";
  AppendJSONString(&searchQ, id);
  searchQ += "}}}";
  auto body = internal::doRequest(internal::searchURI(*this), searchQ, "POST");
  if (!body.ok()) return body.status();
  ESRes res;
  if (Status s = ReadESRes(body.value(), &res); !s.ok()) return s;
  if (res.Hits.Total > 0) return Status::Error("Message " + id + " already in index");
  if (res.TimedOut) return Status::Error("Request time out");
  return Status::OK();
}

Stored ESConf::PutToIndex(ESDoc msg) const {
  // Its JSON form would store its odd fields as empty texts.
  if (msg.Odd != 0) {
    Status refused =
        Status::Error("Message " + msg.MsgID + " is not stored: its " + msg.OddField + " is not text");
    return {std::move(msg), std::move(refused)};
  }
  const std::string uri = internal::putURI(*this, msg.MsgID);
  log::Info(platform::url::Redact(uri));
  internal::topicid{*this}.getOrCreate(&msg);
  const std::string json = ToJSON(msg);
  auto r = http::Default().Do({"PUT", uri, json, true, {{"Content-Type", "application/json"}}});
  if (!r.ok()) return {std::move(msg), r.status()};
  return {std::move(msg), Status::OK()};
}

}  // namespace d2ad

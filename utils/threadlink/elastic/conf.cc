#include "elastic/conf.h"

#include "cloud/unserved.h"

#include <algorithm>
#include <cmath>

#include "d2ad/json.h"
#include "elastic/answer.h"
#include "elastic/pit.h"
#include "elastic/stats.h"
#include "platform/log.h"

namespace threadlink {

namespace http = platform::http;
namespace log = platform::log;
using platform::Result;
using platform::Status;

// How much of an error answer to the statistics request is read for its cause.
constexpr size_t kErrorBodyLimit = 1 << 20;

namespace {

// The members that select what a search reads, after those before them in *q.
void AppendSelection(std::string* out, std::string_view since, int slice, int slices,
                     int64_t seq_no_above, const std::vector<std::string>& fields) {
  std::string& q = *out;
  if (!fields.empty()) {
    q += ", \"_source\": [";
    for (const std::string& field : fields) {
      if (q.back() != '[') q += ", ";
      d2ad::AppendJSONString(&q, field);
    }
    q += ']';
  }
  if (slices > 1) {
    q += ", \"slice\": {\"id\": " + std::to_string(slice) + ", \"max\": " + std::to_string(slices) + "}";
  }
  if (!since.empty()) {
    q += ", \"query\": {\"range\": {\"date\": {\"gte\": ";
    d2ad::AppendJSONString(&q, since);
    q += "}}}";
  } else if (seq_no_above >= 0) {
    q += ", \"query\": {\"range\": {\"_seq_no\": {\"gt\": " + std::to_string(seq_no_above) + "}}}";
  }
}

}  // namespace

std::string FirstPageQuery(int64_t size, int64_t from, std::string_view since, int slice,
                           int slices, int64_t seq_no_above, const std::vector<std::string>& fields) {
  std::string q = "{\"sort\": {\"date\": {\"order\": \"asc\"}}, \"size\": " +
                  std::to_string(size) + ", \"from\": " + std::to_string(from);
  AppendSelection(&q, since, slice, slices, seq_no_above, fields);
  return q + "}";
}

std::string PitPageQuery(std::string_view sort, int64_t size, const std::string& pit_id,
                         std::string_view after, std::string_view since, int slice, int slices,
                         int64_t seq_no_above, const std::vector<std::string>& fields) {
  std::string q = "{\"sort\": ";
  q += sort;
  q += ", \"size\": " + std::to_string(size) + ", \"pit\": {\"id\": ";
  // The id comes from the server: written as a JSON string so that it cannot change the body.
  d2ad::AppendJSONString(&q, pit_id);
  q += ", \"keep_alive\": \"5m\"}, \"track_total_hits\": false";
  AppendSelection(&q, since, slice, slices, seq_no_above, fields);
  if (!after.empty()) {
    // The sort values as the last hit brought them: a date's millisecond count, a text id, a
    // number past 2^53 stay exactly what the server compares.
    q += ", \"search_after\": ";
    q += after;
  }
  return q + "}";
}

std::vector<std::string> LeanFields(bool rules, bool report) {
  std::vector<std::string> fields = {"msgid", "repto", "topicid"};
  if (rules) fields.insert(fields.end(), {"date", "subg"});
  if (rules || report) fields.push_back("echo");
  if (report) fields.push_back("misplaced");
  return fields;
}

uint16_t FieldBits(const std::vector<std::string>& names) {
  static constexpr std::string_view kFields[] = {"echo", "subg",  "to",    "author",  "message", "date",
                                                 "msgid", "tags", "repto", "address", "topicid", "misplaced"};
  uint16_t bits = 0;
  for (const std::string& name : names) {
    for (int i = 0; i < 12; ++i) {
      if (kFields[i] == name) bits |= static_cast<uint16_t>(1u << i);
    }
  }
  return bits;
}

std::string ScrollQuery(const std::string& scroll_id) {
  // The id comes from the server: written as a JSON string so that it cannot change the body.
  std::string q = "{\"scroll\": \"5m\", \"scroll_id\": ";
  d2ad::AppendJSONString(&q, scroll_id);
  q += "}";
  return q;
}

Status Conf::Refresh() {
  const std::string url = ES.Host + "/" + platform::url::PathSegment(ES.Index) + "/_refresh";
  auto answer = doRequest("POST", url, "");
  if (!answer.ok()) return answer.status();
  if (answer->status >= 300) return ServerError("POST", url, answer->status, ErrorCause(answer->body));
  return Status::OK();
}

namespace {

// Asks `path` of the index for the number of its documents, read from the answer by `read`;
// *status is the answer's HTTP status when one came.
Result<double> AskCount(http::Client& client, const d2ad::ESConf& es, std::string_view path,
                        const std::function<Result<double>(platform::ByteSource&)>& read,
                        long* status) {
  const http::Request req{"GET", es.Host + "/" + platform::url::PathSegment(es.Index) + std::string(path),
                          {}, false, {}};
  if (Status s = http::CheckRequest(req); !s.ok()) return s;
  Result<double> count = Status::Error("no answer");
  Status s = client.Stream(req, [&](http::BodyStream& body) {
    *status = body.status();
    if (body.status() < 400) {
      // Each answer read afresh: a body that broke off is asked for again (its failure returned).
      count = read(body);
      return count.ok() ? Status::OK() : count.status();
    }
    // A refusal (a missing index, a closed one) names its cause in a short error object.
    std::string text;
    std::string_view piece;
    while (text.size() < kErrorBodyLimit && body.Next(&piece).ok() && !piece.empty()) {
      text.append(piece.substr(0, kErrorBodyLimit - text.size()));
    }
    count = ServerError(req.method, req.url, body.status(), ErrorCause(text));
    return Status::OK();
  });
  if (!s.ok()) return s;
  return count;
}

constexpr std::string_view kStatsApi = "_stats";

}  // namespace

int64_t Conf::getDocsCount() {
  const auto stats = [this](platform::ByteSource& body) { return ReadDocsCount(body, ES.Index); };
  long status = 0;
  // A service that does not serve the statistics (a Serverless collection) counts with _count.
  const bool unserved = Unserved && Unserved->Has(kStatsApi);
  Result<double> count = unserved ? AskCount(*client, ES, "/_count", ReadCountAnswer, &status)
                                  : AskCount(*client, ES, "/_stats", stats, &status);
  if (!unserved && Unserved && !count.ok() && cloud::Unserved::Says(count.status(), status)) {
    Unserved->Note(kStatsApi, count.status(),
                   "the service does not serve the index statistics; the documents are counted "
                   "with GET /" + ES.Index + "/_count instead");
    count = AskCount(*client, ES, "/_count", ReadCountAnswer, &status);
  }
  if (!count.ok()) {
    log::Error(count.status());
    return -1;
  }
  const double v = std::trunc(count.value());
  if (!(v > -9.2233720368547758e18 && v < 9.2233720368547758e18)) {
    log::Error("the index statistics give a document count out of range: ", std::to_string(v));
    return -1;
  }
  return static_cast<int64_t>(v);
}

namespace {

// The whole of an answer taken as a stream: only its first JSON value is read.
class WholeBody : public platform::ByteSource {
 public:
  explicit WholeBody(std::string_view body) : body_(body) {}
  Status Next(std::string_view* chunk) override {
    *chunk = body_;
    body_ = {};
    return Status::OK();
  }

 private:
  std::string_view body_;
};

Result<d2ad::ESRes> ReadSearch(const std::string& reqURL, long status, std::string_view answer,
                               const d2ad::ReadOptions& options) {
  d2ad::ESRes res;
  std::string server_error;
  WholeBody body(answer);
  const Status read = d2ad::ReadESRes(body, &res, &server_error, options);
  // A server error (an expired scroll, a rejected search, a missing index) is a failed page, not
  // an empty one. An error answer that is not JSON is told by its status.
  if (status >= 400) {
    return ServerError("POST", reqURL, status, read.ok() ? server_error : "");
  }
  if (!read.ok()) return read;
  if (!server_error.empty()) return ServerError("POST", reqURL, status, server_error);
  // A page that says it lacks hits (shards that failed, a search that ran out of time) would
  // leave them unread: it is a failed page too.
  if (res.Shards.Failed > 0) {
    return Status::Error("Post " + platform::url::Redact(reqURL) + ": the page is partial: " +
                         std::to_string(res.Shards.Failed) + " of " +
                         std::to_string(res.Shards.Total) + " shards failed" +
                         (res.Shards.FirstFailure.empty() ? "" : ": " + res.Shards.FirstFailure));
  }
  if (res.TimedOut) {
    return Status::Error("Post " + platform::url::Redact(reqURL) +
                         ": the page is partial: the search timed out");
  }
  return res;
}

}  // namespace

Result<d2ad::ESRes> Conf::readSearch(const std::string& reqURL, const http::Response& answer) {
  return ReadSearch(reqURL, answer.status, answer.body, {});
}

Result<d2ad::ESRes> Conf::readSearchKeepingSources(const std::string& reqURL, long status,
                                                   std::string_view body, std::string* normal,
                                                   std::vector<d2ad::Hit>* room) const {
  return ReadSearch(reqURL, status, body,
                    {.keep_written = true,
                     .normal = normal,
                     .decoded = Decoded,
                     .skim = Skim,
                     .expected_hits = static_cast<size_t>(std::clamp<int64_t>(Step, 0, 10000)),
                     .room = room});
}

Result<d2ad::ESRes> Conf::doSearchRequest(const std::string& reqURL, const std::string& query) {
  const SearchRequest search{reqURL, query};
  const http::Request req = search.http();
  if (Status s = http::CheckRequest(req); !s.ok()) {
    log::Error(s);
    return s;
  }
  log::Info(query);
  Result<http::Response> answer = client->Do(req);
  Result<d2ad::ESRes> res = answer.ok() ? readSearch(reqURL, answer.value()) : answer.status();
  if (!res.ok()) log::Error(res.status());
  return res;
}

std::string Conf::SearchURL(std::string_view keep, std::string_view index) const {
  return ES.Host + "/" + platform::url::PathSegment(index.empty() ? ES.Index : index) + "/_search?scroll=" +
         std::string(keep) + (ES.Dialect.SequenceNumbers() ? "&seq_no_primary_term=true" : "");
}

SearchRequest Conf::searchRequest(int64_t from, const std::string& scroll_id) const {
  if (scroll_id.empty() && Window) {
    // One shard of one index: the search goes to that index, and to that shard of it alone.
    const ShardWindow& w = *Window;
    return {SearchURL("5m", w.index) + "&preference=_shards:" + std::to_string(w.shard),
            FirstPageQuery(Step, 0, {}, w.slice, w.slices, w.above, Lean)};
  }
  if (scroll_id.empty()) return {SearchURL("5m"), FirstPageQuery(Step, from, Since, Slice, Workers, -1, Lean)};
  return {ES.Host + "/_search/scroll", ScrollQuery(scroll_id)};
}

http::Request Conf::pitOpenRequest(std::string_view keep) const {
  const std::string& index = Window ? Window->index : ES.Index;
  std::string url = ES.Host + ES.Dialect.PitOpenPath(index) + "?keep_alive=" + std::string(keep);
  if (Window) url += "&preference=_shards:" + std::to_string(Window->shard);
  return http::Request{"POST", std::move(url), {}, false, {}, false};
}

Result<std::string> Conf::OpenPit() {
  const http::Request req = pitOpenRequest();
  if (Status s = http::CheckRequest(req); !s.ok()) return s;
  Result<http::Response> answer = client->Do(req);
  if (!answer.ok()) return answer.status();
  if (answer->status >= 300) {
    return ServerError(req.method, req.url, answer->status, ErrorCause(answer->body));
  }
  std::string id = ReadPitOpened(answer->body);
  if (id.empty()) {
    return Status::Error("Post " + platform::url::Redact(req.url) +
                         ": the answer names no point in time");
  }
  return id;
}

SearchRequest Conf::pitRequest(const std::string& pit_id, std::string_view after) const {
  // A search through a point in time names no index: the point in time holds it (and a window's
  // shard).
  const std::string url = ES.Host + "/_search" + (ES.Dialect.SequenceNumbers() ? "?seq_no_primary_term=true" : "");
  if (Window) {
    const ShardWindow& w = *Window;
    return {url, PitPageQuery(ES.Dialect.PitSort(), Step, pit_id, after, {}, w.slice, w.slices, w.above, Lean)};
  }
  return {url, PitPageQuery(ES.Dialect.PitSort(), Step, pit_id, after, Since, Slice, Workers, -1, Lean)};
}

http::Request Conf::pitCloseRequest(const std::string& pit_id, std::string* body) const {
  std::string quoted;
  d2ad::AppendJSONString(&quoted, pit_id);
  *body = ES.Dialect.PitCloseBody(quoted);
  return http::Request{"DELETE", ES.Host + std::string(ES.Dialect.PitClosePath()), *body, true,
                       {{"Content-Type", "application/json"}}, false};
}

void Conf::ClosePit(const std::string& pit_id) {
  if (pit_id.empty()) return;
  std::string body;
  (void)client->Do(pitCloseRequest(pit_id, &body));
}

namespace {

// A scroll's continuation moves the scroll on: sent twice, it would skip a page.
bool ContinuesScroll(std::string_view method, std::string_view url) {
  return method == "POST" && url.ends_with("/_search/scroll");
}

}  // namespace

http::Request SearchRequest::http() const {
  return {"POST", url, query, true, {{"Content-Type", "application/json"}}, ContinuesScroll("POST", url)};
}

d2ad::ESRes Conf::GetDocs(int64_t from) {
  if (ReadsThroughPit()) {
    if (PitID.empty()) {
      Result<std::string> id = OpenPit();
      if (!id.ok()) {
        log::Error(id.status());
        if (Fail(id.status())) return d2ad::ESRes{};
      }
      PitID = std::move(id).value();
    }
    const SearchRequest search = pitRequest(PitID, PitAfter);
    const http::Request req = search.http();
    const Status check = http::CheckRequest(req);
    if (check.ok()) log::Info(search.query);
    Result<http::Response> answer = check.ok() ? client->Do(req) : Result<http::Response>(check);
    Result<d2ad::ESRes> res = answer.ok() ? readSearch(search.url, answer.value()) : answer.status();
    if (!res.ok()) {
      log::Error(res.status());
      if (Fail(res.status())) return d2ad::ESRes{};
    }
    PitTail tail = ReadPitTail(answer->body);
    if (!tail.id.empty()) PitID = std::move(tail.id);
    if (tail.kind == PitTail::kNext) {
      PitAfter = std::move(tail.after);
    } else if (!res->Hits.Hits.empty()) {
      const Status odd = Status::Error("Post " + platform::url::Redact(search.url) +
                                       ": the page's last hit brings no sort values to go on from");
      log::Error(odd);
      if (Fail(odd)) return d2ad::ESRes{};
    }
    return std::move(res).value();
  }
  const SearchRequest req = searchRequest(from, ScrollID);
  Result<d2ad::ESRes> res = doSearchRequest(req.url, req.query);
  if (!res.ok() && Fail(res.status())) return d2ad::ESRes{};
  if (ScrollID.empty()) ScrollID = res->ScrollID;
  return std::move(res).value();
}

bool Conf::Fail(const platform::Status& s) {
  if (!Failure) log::Fatal(s);
  Failure->Set(s);
  return true;
}

Result<http::Response> Conf::doRequest(const std::string& method, const std::string& reqURL,
                                       const std::string& data) {
  return client->Do(http::Request{method, reqURL, data, true, {{"Content-Type", "application/json"}},
                                   ContinuesScroll(method, reqURL)});
}

}  // namespace threadlink

#include "testing/fake_index.h"

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>

#include "d2ad/json.h"
#include "d2ad/json_reader.h"

namespace test_support {

FakeIndex::FakeIndex(std::vector<StoredDoc> docs, std::string index)
    : docs_(std::move(docs)), index_(std::move(index)) {
  for (const auto& d : docs_) {
    stored_[d.id] = d.source;
    seq_nos_[d.id] = next_seq_no_++;
  }
  for (const auto& d : docs_) served_seq_nos_.push_back(seq_nos_[d.id]);
}

void FakeIndex::Edit(const std::string& id, const std::string& source) {
  std::lock_guard<std::mutex> lock(mu_);
  stored_[id] = source;
  seq_nos_[id] = next_seq_no_++;
}

void FakeIndex::Delete(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  stored_.erase(id);
  seq_nos_.erase(id);
  ++next_seq_no_;
}

int64_t FakeIndex::SeqNo(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = seq_nos_.find(id);
  return it == seq_nos_.end() ? -1 : it->second;
}

HttpServer::Handler FakeIndex::Handler() {
  return [this](const RecordedRequest& req) { return Answer(req); };
}

std::map<std::string, std::string> FakeIndex::Stored() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stored_;
}

std::vector<std::string> FakeIndex::BulkBodies() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bulk_bodies_;
}

size_t FakeIndex::Served() const {
  std::lock_guard<std::mutex> lock(mu_);
  return served_;
}

int64_t FakeIndex::MaxSeqNo() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int64_t>(next_seq_no_) - 1;
}

int FakeIndex::OpenPits() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(pits_.size());
}

std::vector<std::string> FakeIndex::PitAfters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pit_afters_;
}

int FakeIndex::Count(const std::string& kind) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = counts_.find(kind);
  return it == counts_.end() ? 0 : it->second;
}

std::string SearchAnswer(const std::vector<StoredDoc>& hits, const std::string& scroll_id,
                         int64_t total, const std::vector<int64_t>& sorts,
                         const std::vector<int64_t>& seq_nos) {
  std::string out = "{";
  if (!scroll_id.empty()) out += "\"_scroll_id\":\"" + scroll_id + "\",";
  out += "\"took\":1,\"timed_out\":false,\"_shards\":{\"total\":1,\"successful\":1,\"failed\":0},";
  out += "\"hits\":{\"total\":" + std::to_string(total < 0 ? hits.size() : total) +
         ",\"max_score\":null,\"hits\":[";
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i) out += ",";
    out += "{\"_index\":\"dide\",\"_type\":\"post\",\"_id\":";
    d2ad::AppendJSONString(&out, hits[i].id);
    if (i < seq_nos.size()) out += ",\"_seq_no\":" + std::to_string(seq_nos[i]) + ",\"_primary_term\":1";
    out +=
        ",\"_score\":null,\"_source\":" + hits[i].source + ",\"sort\":[" +
        std::to_string(i < sorts.size() ? sorts[i] : static_cast<int64_t>(i)) + "]}";
  }
  out += "]}}";
  return out;
}

std::vector<std::string> SourceFieldsOf(const std::string& body) {
  static const std::regex list_re(R"re("_source": \[([^\]]*)\])re"), field_re(R"re("([^"]*)")re");
  std::vector<std::string> fields;
  std::smatch m;
  if (!std::regex_search(body, m, list_re)) return fields;
  const std::string list = m[1].str();
  for (auto f = std::sregex_iterator(list.begin(), list.end(), field_re); f != std::sregex_iterator(); ++f) {
    fields.push_back((*f)[1].str());
  }
  return fields;
}

std::string FilterSource(const std::string& source, const std::vector<std::string>& fields) {
  d2ad::JsonReader r(source);
  std::string out = "{";
  if (r.ExpectObject("_source")) {
    r.ReadObject([&](std::string_view key) {
      if (std::find(fields.begin(), fields.end(), key) == fields.end()) return false;
      r.Peek();
      const size_t from = r.offset();
      r.Skip();
      if (out.size() > 1) out += ',';
      d2ad::AppendJSONString(&out, key);
      out += ':';
      out += source.substr(from, r.offset() - from);
      return true;
    });
  }
  return out + "}";
}

std::string FakeIndex::Hits(const std::vector<size_t>& positions, const std::string& scroll_id,
                            const std::vector<int64_t>& sorts) {
  std::vector<StoredDoc> hits;
  std::vector<int64_t> seq_nos;
  for (size_t i : positions) {
    hits.push_back(docs_[i]);
    if (!source_fields_.empty()) hits.back().source = FilterSource(hits.back().source, source_fields_);
    if (versions_) seq_nos.push_back(served_seq_nos_[i]);
  }
  served_ += positions.size();
  return SearchAnswer(hits, scroll_id, static_cast<int64_t>(docs_.size()), sorts, seq_nos);
}

std::string FakeIndex::SlicePage(SliceScroll& s, const std::string& scroll_id) {
  // Slice k of m holds the documents at positions k, k + m, k + 2m, ...; each hit's sort value
  // is its position, the date order.
  std::vector<size_t> positions;
  std::vector<int64_t> sorts;
  for (size_t k = s.next * s.max + s.slice; k < visible_.size() && positions.size() < s.size;
       k += s.max) {
    const size_t i = visible_[k];
    positions.push_back(i);
    sorts.push_back(static_cast<int64_t>(i) + sort_base);
    ++s.next;
  }
  return Hits(positions, scroll_id, sorts);
}

std::string FakeIndex::Page(size_t from, size_t size) {
  std::vector<size_t> positions;
  for (size_t k = from; k < visible_.size() && k < from + size; ++k) positions.push_back(visible_[k]);
  return Hits(positions, send_scroll_id ? "c2Nyb2xsLTE=" : "", {});
}

std::string FakeIndex::LookUp(const std::string& body) {
  // {"terms": {"<field>.keyword": ["v", ...]}}, or a bool filter of a term on echo.keyword, a
  // range on date and a match_phrase on subg (or several under "should"); answered from the documents as stored now, all in
  // one page without a scroll id.
  std::smatch m;
  std::vector<StoredDoc> hits;
  std::vector<int64_t> seq_nos;
  auto add = [&](const std::string& id, const std::string& source) {
    hits.push_back({id, source});
    seq_nos.push_back(seq_nos_[id]);
  };
  auto text = [](const std::string& json) {
    d2ad::ESRes r;
    d2ad::ReadESRes("{\"_scroll_id\":" + json + "}", &r);
    return r.ScrollID;
  };
  auto field_of = [](const d2ad::ESDoc& d, const std::string& f) -> std::string {
    return f == "msgid" ? d.MsgID : f == "repto" ? d.Repto : f == "topicid" ? d.TopicID : f == "echo" ? d.Echo : "";
  };
  static const std::regex terms_re(R"re("terms": \{"([a-z]+)\.keyword": \[(.*)\]\}\})re");
  static const std::regex value_re(R"re("(?:[^"\\]|\\.)*")re");
  if (std::regex_search(body, m, terms_re)) {
    const std::string field = m[1].str(), list = m[2].str();
    std::set<std::string> values;
    for (auto it = std::sregex_iterator(list.begin(), list.end(), value_re); it != std::sregex_iterator(); ++it) {
      values.insert(text(it->str()));
    }
    for (const auto& [id, source] : stored_) {
      if (values.count(field_of(ParseDoc(source), field))) add(id, source);
    }
  } else {
    static const std::regex echo_re(R"re("echo.keyword": ("(?:[^"\\]|\\.)*"))re");
    static const std::regex gte_re(R"re("gte": "([^"]*)", "lte": "([^"]*)")re");
    static const std::regex phrase_re(R"re("match_phrase": \{"subg": ("(?:[^"\\]|\\.)*"))re");
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    // One filter, or several under "should": each from its echo term to the next one's.
    struct Reach {
      std::string echo, gte, lte, phrase;
    };
    std::vector<Reach> reaches;
    std::vector<size_t> starts;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), echo_re); it != std::sregex_iterator(); ++it) {
      starts.push_back(static_cast<size_t>(it->position()));
    }
    for (size_t k = 0; k < starts.size(); ++k) {
      const std::string part = body.substr(starts[k], (k + 1 < starts.size() ? starts[k + 1] : body.size()) - starts[k]);
      Reach r;
      if (std::regex_search(part, m, echo_re)) r.echo = text(m[1].str());
      if (std::regex_search(part, m, gte_re)) {
        r.gte = m[1].str().substr(0, 19);
        r.lte = m[2].str().substr(0, 19);
      }
      if (std::regex_search(part, m, phrase_re)) r.phrase = text(m[1].str());
      reaches.push_back(std::move(r));
    }
    for (const auto& [id, source] : stored_) {
      const d2ad::ESDoc d = ParseDoc(source);
      const std::string date = d.Date.substr(0, 19);
      for (const Reach& r : reaches) {
        if (d.Echo != r.echo || date < r.gte || date > r.lte) continue;
        if (!r.phrase.empty() && lower(d.Subg).find(lower(r.phrase)) == std::string::npos) continue;
        add(id, source);
        break;
      }
    }
  }
  return SearchAnswer(hits, "", -1, {}, versions_ ? seq_nos : std::vector<int64_t>{});
}

std::string FakeIndex::MultiGet(const std::string& body) {
  // {"docs":[{"_index":"dide","_id":"m1","routing":"r"},...]}
  static const std::regex id_re("\"_id\":(\"(?:[^\"\\\\]|\\\\.)*\")");
  std::string out = "{\"docs\":[";
  bool first = true;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), id_re); it != std::sregex_iterator();
       ++it) {
    d2ad::ESRes r;
    d2ad::ReadESRes("{\"_scroll_id\":" + (*it)[1].str() + "}", &r);
    const std::string& id = r.ScrollID;
    if (!first) out += ",";
    first = false;
    out += "{\"_index\":\"" + index_ + "\",\"_type\":\"post\",\"_id\":" + (*it)[1].str();
    auto doc = stored_.find(id);
    if (doc == stored_.end()) {
      out += ",\"found\":false}";
      continue;
    }
    out += ",\"_version\":2,\"_seq_no\":" + std::to_string(seq_nos_[id]) +
           ",\"_primary_term\":1,\"found\":true,\"_source\":" + doc->second + "}";
  }
  return out + "]}";
}

void FakeIndex::Refresh() {
  std::vector<StoredDoc> now;
  std::vector<int64_t> seq_nos;
  std::set<std::string> given;
  for (const StoredDoc& d : docs_) {
    if (auto it = stored_.find(d.id); it != stored_.end() && given.insert(d.id).second) {
      now.push_back({d.id, it->second});
      seq_nos.push_back(seq_nos_.at(d.id));
    }
  }
  for (const auto& [id, source] : stored_) {
    if (given.insert(id).second) {
      now.push_back({id, source});
      seq_nos.push_back(seq_nos_.at(id));
    }
  }
  docs_ = std::move(now);
  served_seq_nos_ = std::move(seq_nos);
}

std::vector<size_t> FakeIndex::Select(const std::string& body, const std::vector<StoredDoc>& docs,
                                      const std::vector<int64_t>& seq_nos) const {
  std::smatch m;
  // A window of dates: {"range": {"date": {"gte": "X"}}}, the dates compared as texts.
  static const std::regex since_re(R"re("range": \{"date": \{"gte": "([^"]*)"\}\})re");
  const std::string since = std::regex_search(body, m, since_re) ? m[1].str() : "";
  // A window of writes: {"range": {"_seq_no": {"gt": N}}}.
  static const std::regex above_re(R"re("range": \{"_seq_no": \{"gt": (-?[0-9]+)\}\})re");
  const int64_t above = std::regex_search(body, m, above_re) ? std::stoll(m[1]) : -1;
  std::vector<size_t> visible;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (!since.empty() && test_support::ParseDoc(docs[i].source).Date < since) continue;
    if (above >= 0 && (i >= seq_nos.size() || seq_nos[i] <= above)) continue;
    visible.push_back(i);
  }
  return visible;
}

Reply FakeIndex::PitPage(const RecordedRequest& req) {
  std::smatch m;
  static const std::regex id_re(R"re("pit": \{"id": "(pit-[0-9]+)-[0-9]+")re");
  auto pit = std::regex_search(req.body, m, id_re) ? pits_.find(m[1].str()) : pits_.end();
  if (pit == pits_.end()) {
    return Reply{404, R"({"error":{"root_cause":[{"type":"search_context_missing_exception","reason":"No search context found"}],)"
                      R"("type":"search_phase_execution_exception","reason":"all shards failed"},"status":404})"};
  }
  Pit& p = pit->second;
  static const std::regex size_re("\"size\": (-?[0-9]+)");
  const long long size = std::regex_search(req.body, m, size_re) ? std::stoll(m[1]) : 10;
  if (size < 0) {
    return Reply{400, R"({"error":{"type":"illegal_argument_exception","reason":"bad size"},"status":400})"};
  }
  static const std::regex after_re(R"re("search_after": (\[[^\]]*\]))re");
  static const std::regex last_re(R"re(([0-9]+)\]$)re");
  std::string after = std::regex_search(req.body, m, after_re) ? m[1].str() : "";
  pit_afters_.push_back(after);
  const long long past = std::regex_search(after, m, last_re) ? std::stoll(m[1]) : -1;
  size_t slice = 0, max = 1;
  static const std::regex slice_re("\"slice\": \\{\"id\": ([0-9]+), \"max\": ([0-9]+)\\}");
  if (std::regex_search(req.body, m, slice_re)) {
    slice = std::stoul(m[1]);
    max = std::stoul(m[2]);
  }
  const std::vector<std::string> fields = SourceFieldsOf(req.body);
  const bool versions = req.target.ends_with("?seq_no_primary_term=true");
  const std::vector<size_t> visible = Select(req.body, p.docs, p.seq_nos);
  const size_t limit = std::min(static_cast<size_t>(size), max_page);
  std::string hits;
  size_t n = 0;
  for (size_t k = slice; k < visible.size() && n < limit; k += max) {
    const size_t i = visible[k];
    if (static_cast<long long>(i) <= past) continue;
    if (n++) hits += ",";
    hits += "{\"_index\":\"" + index_ + "\",\"_id\":";
    d2ad::AppendJSONString(&hits, p.docs[i].id);
    if (versions) hits += ",\"_seq_no\":" + std::to_string(p.seq_nos[i]) + ",\"_primary_term\":1";
    hits += ",\"_score\":null,\"_source\":" +
            (fields.empty() ? p.docs[i].source : FilterSource(p.docs[i].source, fields)) + ",\"sort\":[" +
            std::to_string(static_cast<int64_t>(i) + sort_base) + "," + std::to_string(i) + "]}";
  }
  served_ += n;
  const std::string id = pit->first + "-" + std::to_string(++p.answers);
  return Reply{200, "{\"pit_id\":\"" + id +
                        "\",\"took\":1,\"timed_out\":false,\"_shards\":{\"total\":1,\"successful\":1,"
                        "\"skipped\":0,\"failed\":0},\"hits\":{\"max_score\":null,\"hits\":[" + hits + "]}}"};
}

namespace {

// "/", or an absolute URL (through a proxy) whose path is "/".
bool IsRoot(const std::string& target) {
  const size_t scheme = target.find("://");
  if (scheme == std::string::npos) return target == "/";
  return target.find('/', scheme + 3) == target.size() - 1;
}

}  // namespace

Reply FakeIndex::Answer(const RecordedRequest& req) {
  std::string kind;
  if (req.method == "GET" && req.target.ends_with("/_stats")) {
    kind = "stats";
  } else if (req.method == "GET" && req.target.ends_with("/_count")) {
    kind = "count";
  } else if (req.method == "GET" && IsRoot(req.target)) {
    kind = "root";
  } else if (req.method == "GET" && req.target.ends_with("/_mapping")) {
    kind = "mapping";
  } else if (req.method == "GET" && req.target.ends_with("/_settings?flat_settings=true")) {
    kind = "settings";
  } else if (req.target.ends_with("/_search?scroll=5m") ||
             req.target.ends_with("/_search?scroll=5m&seq_no_primary_term=true") ||
             req.target.find("/_search?scroll=5m&seq_no_primary_term=true&preference=_shards:") !=
                 std::string::npos) {
    kind = "search";
  } else if (req.target.ends_with("/_search/scroll")) {
    kind = "scroll";
  } else if (req.target.ends_with("/_bulk")) {
    kind = "bulk";
  } else if (req.target.ends_with("/_mget")) {
    kind = "mget";
  } else if (req.method == "POST" && req.target.ends_with("/_refresh")) {
    kind = "refresh";
  } else if (req.target.find("/_search?scroll=1m") != std::string::npos ||
             (req.target.rfind("/_search", 0) != 0 &&
              (req.target.ends_with("/_search") || req.target.ends_with("/_search?seq_no_primary_term=true")))) {
    kind = "lookup";  // a scrolled lookup, or a search of an index in one page
  } else if (req.method == "POST" && (req.target.find("/_pit?keep_alive=") != std::string::npos ||
                                      req.target.find("/_search/point_in_time?keep_alive=") != std::string::npos)) {
    kind = "open";
  } else if (req.method == "DELETE" && (req.target == "/_pit" || req.target == "/_search/point_in_time")) {
    kind = "close";
  } else if (req.method == "POST" && (req.target == "/_search" || req.target == "/_search?seq_no_primary_term=true")) {
    kind = "pit";
  }
  std::unique_lock<std::mutex> lock(mu_);
  const int n = counts_[kind]++;
  lock.unlock();
  if (fault) {
    if (auto r = fault(kind, n, req)) return *r;
  }
  lock.lock();
  if (kind == "root") {
    return Reply{200, R"({"name":"fake","cluster_name":"fake","version":{"number":"6.8.23"},)"
                      R"("tagline":"You Know, for Search"})"};
  }
  if (kind == "mapping") {
    return Reply{200, "{\"" + index_ +
                          "\":{\"mappings\":{\"post\":{\"properties\":{\"date\":{\"type\":\"date\"}}}}}}"};
  }
  if (kind == "settings") {
    return Reply{200, "{\"" + index_ + "\":{\"settings\":{\"index.number_of_shards\":\"1\"}}}"};
  }
  if (kind == "stats") {
    return Reply{200,
                 "{\"_shards\":{\"total\":2},\"_all\":{},\"indices\":{\"other\":{\"primaries\":{"
                 "\"docs\":{\"count\":7}}},\"" +
                     index_ + "\":{\"primaries\":{\"docs\":{\"count\":" +
                     std::to_string(docs_.size()) + ",\"deleted\":0}},\"total\":{}}}}"};
  }
  if (kind == "count") {
    return Reply{200, "{\"count\":" + std::to_string(docs_.size()) +
                          ",\"_shards\":{\"total\":1,\"successful\":1,\"failed\":0}}"};
  }
  if (kind == "mget") return Reply{200, MultiGet(req.body)};
  if (kind == "refresh") return Reply{200, R"({"_shards":{"total":1,"successful":1,"failed":0}})"};
  if (kind == "lookup") return Reply{200, LookUp(req.body)};
  if ((kind == "search" || kind == "open") && search_stored) Refresh();
  if (kind == "open") {
    const std::string id = "pit-" + std::to_string(++pits_opened_);
    pits_[id] = Pit{docs_, served_seq_nos_, 0};
    // Elasticsearch names it "id", OpenSearch "pit_id".
    const bool opensearch = req.target.find("/_search/point_in_time") != std::string::npos;
    return Reply{200, std::string("{\"") + (opensearch ? "pit_id" : "id") + "\":\"" + id + "-0\"}"};
  }
  if (kind == "close") {
    static const std::regex id_re(R"re("(pit-[0-9]+)-[0-9]+")re");
    std::smatch m;
    const bool found = std::regex_search(req.body, m, id_re) && pits_.erase(m[1].str()) > 0;
    return Reply{found ? 200 : 404, found ? R"({"succeeded":true,"num_freed":1})" : R"({"succeeded":true,"num_freed":0})"};
  }
  if (kind == "pit") return PitPage(req);
  if (kind == "search") {
    versions_ = req.target.ends_with("&seq_no_primary_term=true");
    std::smatch m;
    source_fields_ = SourceFieldsOf(req.body);
    static const std::regex size_re("\"size\": (-?[0-9]+)"), from_re("\"from\": (-?[0-9]+)");
    long long size = std::regex_search(req.body, m, size_re) ? std::stoll(m[1]) : 10;
    long long from = std::regex_search(req.body, m, from_re) ? std::stoll(m[1]) : 0;
    if (from < 0 || size < 0)
      return Reply{
          400,
          R"({"error":{"type":"illegal_argument_exception","reason":"bad from or size"},"status":400})"};
    page_size_ = std::min(static_cast<size_t>(size), max_page);
    visible_ = Select(req.body, docs_, served_seq_nos_);
    static const std::regex slice_re("\"slice\": \\{\"id\": ([0-9]+), \"max\": ([0-9]+)\\}");
    if (std::regex_search(req.body, m, slice_re)) {
      const std::string id = "slice-" + m[1].str() + "-of-" + m[2].str();
      SliceScroll& s = slices_[id];
      s = SliceScroll{std::stoul(m[1]), std::stoul(m[2]), 0, page_size_};
      return Reply{200, SlicePage(s, id)};
    }
    scroll_pos_ = static_cast<size_t>(from) + page_size_;
    return Reply{200, Page(static_cast<size_t>(from), page_size_)};
  }
  if (kind == "scroll") {
    std::smatch m;
    static const std::regex id_re("\"scroll_id\": \"([^\"]*)\"");
    if (std::regex_search(req.body, m, id_re) && slices_.count(m[1].str())) {
      return Reply{200, SlicePage(slices_[m[1].str()], m[1].str())};
    }
    std::string page = Page(scroll_pos_, page_size_);
    scroll_pos_ += page_size_;
    return Reply{200, page};
  }
  if (kind == "bulk") {
    bulk_bodies_.push_back(req.body);
    if (req.body.empty()) {
      return Reply{
          400,
          R"({"error":{"root_cause":[{"type":"action_request_validation_exception","reason":"Validation Failed: 1: no requests added;"}],"type":"action_request_validation_exception","reason":"Validation Failed: 1: no requests added;"},"status":400})"};
    }
    std::string items;
    size_t pos = 0;
    static const std::regex id_re("\"_id\": (\"(?:[^\"\\\\]|\\\\.)*\")");
    while (pos < req.body.size()) {
      size_t eol = req.body.find('\n', pos);
      if (eol == std::string::npos) eol = req.body.size();
      std::string action = req.body.substr(pos, eol - pos);
      pos = eol + 1;
      if (action.empty()) continue;
      size_t eol2 = req.body.find('\n', pos);
      if (eol2 == std::string::npos) eol2 = req.body.size();
      std::string doc = req.body.substr(pos, eol2 - pos);
      pos = eol2 + 1;
      std::smatch m;
      std::string id;
      if (std::regex_search(action, m, id_re)) {
        d2ad::ESRes r;
        d2ad::ReadESRes("{\"_scroll_id\":" + m[1].str() + "}", &r);
        id = r.ScrollID;
      }
      // The answer names the index the entry went to.
      static const std::regex index_re("\"_index\": \"([^\"\\\\]*)\"");
      const std::string index = std::regex_search(action, m, index_re) ? m[1].str() : index_;
      if (!items.empty()) items += ",";
      if (refuse.count(id) != 0) {
        items += "{\"index\":{\"_index\":\"" + index_ + "\",\"_type\":\"post\",\"_id\":";
        d2ad::AppendJSONString(&items, id);
        items += ",\"status\":400,\"error\":{\"type\":\"mapper_parsing_exception\","
                 "\"reason\":\"failed to parse\"}}}";
        continue;
      }
      static const std::regex guard_re("\"if_seq_no\": ([0-9]+), \"if_primary_term\": ([0-9]+)");
      const bool update = action.rfind("{ \"update\"", 0) == 0;
      if (update && stored_.count(id) == 0) {
        // A partial update needs the document, guarded or not.
        items += "{\"update\":{\"_id\":";
        d2ad::AppendJSONString(&items, id);
        items += ",\"status\":404,\"error\":{\"type\":\"document_missing_exception\","
                 "\"reason\":\"document missing\"}}}";
        continue;
      }
      if (std::regex_search(action, m, guard_re)) {
        auto seq = seq_nos_.find(id);
        if (seq == seq_nos_.end() || std::to_string(seq->second) != m[1].str() || m[2].str() != "1") {
          items += "{\"index\":{\"_index\":\"" + index_ + "\",\"_type\":\"post\",\"_id\":";
          d2ad::AppendJSONString(&items, id);
          items += ",\"status\":409,\"error\":{\"type\":\"version_conflict_engine_exception\","
                   "\"reason\":\"version conflict\"}}}";
          continue;
        }
      }
      if (action.rfind("{ \"update\"", 0) == 0) {
        // A partial update: {"doc":{"topicid":"T"}} sets the stored document's topic alone.
        static const std::regex topic_re(R"re(^\{"doc":\{"topicid":("(?:[^"\\]|\\.)*")\}\}$)re");
        static const std::regex stored_topic_re(R"re("topicid":"(?:[^"\\]|\\.)*")re");
        std::smatch t;
        auto it = stored_.find(id);
        if (it == stored_.end() || !std::regex_search(doc, t, topic_re)) {
          items += "{\"update\":{\"_id\":";
          d2ad::AppendJSONString(&items, id);
          items += ",\"status\":404,\"error\":{\"type\":\"document_missing_exception\"}}}";
          continue;
        }
        const std::string member = "\"topicid\":" + t[1].str();
        if (std::regex_search(it->second, stored_topic_re)) {
          it->second = std::regex_replace(it->second, stored_topic_re, member,
                                          std::regex_constants::format_first_only);
        } else {
          it->second.insert(1, member + (it->second.size() > 2 ? "," : ""));
        }
      } else {
        stored_[id] = doc;
      }
      const int64_t seq_no = seq_nos_[id] = next_seq_no_++;
      items += "{\"index\":{\"_index\":\"" + index + "\",\"_type\":\"post\",\"_id\":";
      d2ad::AppendJSONString(&items, id);
      items += std::string() + ",\"_version\":2,\"result\":\"updated\"" +
               (numbered ? ",\"_seq_no\":" + std::to_string(seq_no) + ",\"_primary_term\":1" : "") +
               ",\"status\":200}}";
    }
    return Reply{200, "{\"took\":3,\"errors\":false,\"items\":[" + items + "]}"};
  }
  return Reply{404, "{}"};
}

d2ad::ESDoc ParseDoc(const std::string& json) {
  d2ad::ESRes r;
  d2ad::ReadESRes("{\"hits\":{\"hits\":[{\"_source\":" + json + "}]}}", &r);
  return r.Hits.Hits.empty() ? d2ad::ESDoc{} : r.Hits.Hits[0].Source;
}

std::string OneShardStats(const FakeIndex& fake) {
  const std::string max = std::to_string(fake.MaxSeqNo());
  return R"({"indices":{"dide":{"shards":{"0":[{"routing":{"primary":true},"docs":{"count":1},)"
         R"("commit":{"user_data":{"history_uuid":"hist-0"}},"seq_no":{"max_seq_no":)" +
         max + R"(,"local_checkpoint":)" + max + R"(,"global_checkpoint":)" + max + "}}]}}}}";
}

std::string KeywordMapping() {
  const std::string keyword = R"({"type":"text","fields":{"keyword":{"type":"keyword"}}})";
  return R"({"dide":{"mappings":{"post":{"properties":{"msgid":)" + keyword + R"(,"repto":)" +
         keyword + R"(,"topicid":)" + keyword + R"(,"echo":)" + keyword + "}}}}}";
}

std::vector<StoredDoc> SmallThreads(int n) {
  std::vector<StoredDoc> docs;
  for (int i = 0; i < n; ++i) {
    d2ad::ESDoc d;
    d.MsgID = "m" + std::to_string(i);
    d.Date = "2020-01-01T00:00:" + std::to_string(i);
    d.Message = "text " + std::to_string(i);
    if (i % 5 != 0) d.Repto = "m" + std::to_string(i - i % 5);
    docs.push_back({d.MsgID, d2ad::ToJSON(d)});
  }
  return docs;
}

std::string BulkSuccess(std::string_view body) {
  // Each entry is an action line and a document line; entries are separated by empty lines.
  size_t lines = 0;
  for (size_t i = body.find('\n'); i != std::string_view::npos; i = body.find('\n', i + 1)) {
    if (i > 0 && body[i - 1] != '\n') ++lines;
  }
  if (!body.empty() && body.back() != '\n') ++lines;
  std::string answer = "{\"took\":1,\"errors\":false,\"items\":[";
  for (size_t k = 0; k < lines / 2; ++k) {
    if (k) answer += ',';
    answer += "{\"index\":{\"status\":200}}";
  }
  return answer + "]}";
}

std::map<std::string, std::string> ThreadShape(const std::map<std::string, std::string>& stored) {
  std::map<std::string, std::string> top_of_topic;
  for (const auto& [id, json] : stored) {
    const d2ad::ESDoc d = ParseDoc(json);
    if (d.Repto.empty() && !d.TopicID.empty()) top_of_topic[d.TopicID] = d.MsgID;
  }
  std::map<std::string, std::string> out;
  for (const auto& [id, json] : stored) {
    d2ad::ESDoc d = ParseDoc(json);
    d.TopicID = d.TopicID.empty() ? "" : "thread of " + top_of_topic[d.TopicID];
    out[id] = d2ad::ToJSON(d);
  }
  return out;
}

std::set<std::set<std::string>> ThreadsOf(const std::map<std::string, std::string>& stored) {
  std::map<std::string, std::set<std::string>> by_topic;
  std::set<std::set<std::string>> out;
  for (const auto& [id, json] : stored) {
    const d2ad::ESDoc d = ParseDoc(json);
    if (d.TopicID.empty()) {
      out.insert({"no topic: " + id});
    } else {
      by_topic[d.TopicID].insert(id);
    }
  }
  for (const auto& [topic, ids] : by_topic) out.insert(ids);
  return out;
}

}  // namespace test_support

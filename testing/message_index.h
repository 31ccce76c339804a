// A message index stand-in for the package's tests: answers the _id search, the message-id
// search (newest by date first) and document stores, over documents kept by _id.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>

#include "d2ad/json.h"
#include "testing/fake_index.h"
#include "testing/http_server.h"

namespace test_support {

class MessageIndex {
 public:
  // Documents by _id.
  std::map<std::string, d2ad::ESDoc> docs;
  // When set, the answer to every message-id search.
  std::optional<test_support::Reply> search_reply;
  int searches = 0, puts = 0;

  test_support::HttpServer::Handler Handler() {
    return [this](const test_support::RecordedRequest& req) { return Answer(req); };
  }

  // The id a message-id search body asks for, undoing the phrase quoting.
  static std::string SearchedID(const std::string& body) {
    static const std::regex re(R"re("query": "msgid\.keyword:(.*) "\}\}\}$)re");
    std::smatch m;
    if (!std::regex_search(body, m, re)) return "<unparsed>";
    d2ad::ESRes r;
    d2ad::ReadESRes("{\"_scroll_id\":\"" + m[1].str() + "\"}", &r);
    std::string phrase = r.ScrollID, id;
    if (phrase.size() < 2 || phrase.front() != '"' || phrase.back() != '"') return "<unquoted>";
    for (size_t i = 1; i + 1 < phrase.size(); ++i) {
      if (phrase[i] == '\\') ++i;
      id.push_back(phrase[i]);
    }
    return id;
  }

 private:
  static std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  }

  test_support::Reply Answer(const test_support::RecordedRequest& req) {
    std::lock_guard<std::mutex> lock(mu_);
    if (req.method == "PUT") {
      ++puts;
      const std::string id = Unescape(req.target.substr(req.target.rfind('/') + 1));
      docs[id] = test_support::ParseDoc(req.body);
      return {201, R"({"result":"created"})"};
    }
    if (req.body.find("query_string") == std::string::npos) return {404, "{}"};
    ++searches;
    if (search_reply) return *search_reply;
    const std::string want = SearchedID(req.body);
    std::vector<std::pair<std::string, const d2ad::ESDoc*>> found;
    for (const auto& [id, d] : docs) {
      if (d.MsgID == want) found.emplace_back(id, &d);
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.second->Date > b.second->Date; });
    std::vector<test_support::StoredDoc> hits;
    for (const auto& [id, d] : found) hits.push_back({id, ToJSON(*d)});
    return {200, test_support::SearchAnswer(hits, "")};
  }

  std::mutex mu_;
};

}  // namespace test_support

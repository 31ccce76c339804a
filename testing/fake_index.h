// An index server stand-in for tests of the tool: it serves the statistics, the scrolled search
// and the bulk endpoint over a list of documents, records every request, and can be told to
// misbehave on a chosen request.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "d2ad/records.h"
#include "testing/http_server.h"

namespace test_support {

struct StoredDoc {
  std::string id;      // the _id
  std::string source;  // the _source JSON text
};

class FakeIndex {
 public:
  // docs are served in this order (taken as date order).
  explicit FakeIndex(std::vector<StoredDoc> docs, std::string index = "dide");

  // The handler to give an HttpServer.
  HttpServer::Handler Handler();

  // Replaces the answer to the n-th request (counting from 0) of the given kind ("root", "mapping",
  // "stats", "search", "scroll", "bulk") when it returns a reply.
  std::function<std::optional<Reply>(const std::string& kind, int n, const RecordedRequest&)> fault;

  bool send_scroll_id = true;
  // Pages hold at most this many hits, whatever size was asked for.
  size_t max_page = static_cast<size_t>(-1);
  // A search with a slice ("slice": {"id": K, "max": M}) reads the documents at positions K,
  // K + M, ...; each hit's sort value is sort_base plus its position.
  int64_t sort_base = 0;

  // The documents as stored now, by _id, after the bulk writes applied.
  std::map<std::string, std::string> Stored() const;
  // The bodies of the bulk requests received.
  std::vector<std::string> BulkBodies() const;
  int Count(const std::string& kind) const;

 private:
  struct SliceScroll {
    size_t slice = 0, max = 1, next = 0, size = 0;  // next: the slice's documents given so far
  };
  Reply Answer(const RecordedRequest& req);
  std::string Page(size_t from, size_t size);
  std::string SlicePage(SliceScroll& s, const std::string& scroll_id);

  mutable std::mutex mu_;
  std::vector<StoredDoc> docs_;
  std::string index_;
  std::map<std::string, std::string> stored_;
  std::vector<std::string> bulk_bodies_;
  std::map<std::string, int> counts_;
  size_t scroll_pos_ = 0;
  std::map<std::string, SliceScroll> slices_;  // by scroll id
  size_t page_size_ = 0;
};

// A search answer holding these hits, with a scroll id when it is not empty; each hit's sort value
// is the one in sorts at its place, or its place in the page.
std::string SearchAnswer(const std::vector<StoredDoc>& hits, const std::string& scroll_id,
                         int64_t total = -1, const std::vector<int64_t>& sorts = {});

// n small messages m0, m1, ... in date order: every fifth a top post without a topic, the four
// after it replies to it.
std::vector<StoredDoc> SmallThreads(int n);

// A bulk answer that confirms every entry of `body` as written.
std::string BulkSuccess(std::string_view body);

// Reads a document's JSON text back into a record (the test's own check of what was written).
d2ad::ESDoc ParseDoc(const std::string& json);

}  // namespace test_support

// An index server stand-in for tests of the tool: it serves the statistics, the scrolled search
// and the bulk endpoint over a list of documents, records every request, and can be told to
// misbehave on a chosen request.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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
  // "settings", "stats", "search", "scroll", "bulk", "lookup" (a scrolled search of a window's
  // lookups, or a search of the index in one page); through a point in time "open", "pit" (a
  // page) and "close") when it returns a reply.
  std::function<std::optional<Reply>(const std::string& kind, int n, const RecordedRequest&)> fault;

  // The _ids whose bulk entries are refused (status 400), the documents left as they are.
  std::set<std::string> refuse;

  // Each new search serves the documents as stored now (as a refreshed index would), in the
  // order they were given, those added since after them; otherwise every search serves them as
  // they were first given.
  bool search_stored = false;

  // Whether its bulk answers name the sequence number each write took ("_seq_no" and
  // "_primary_term"), as the engines' do.
  bool numbered = false;

  bool send_scroll_id = true;
  // Pages hold at most this many hits, whatever size was asked for.
  size_t max_page = static_cast<size_t>(-1);
  // A search with a slice ("slice": {"id": K, "max": M}) reads the documents at positions K,
  // K + M, ...; each hit's sort value is sort_base plus its position.
  int64_t sort_base = 0;

  // Points in time, as the engines that have them serve them (whatever the root answer says):
  // opened on POST /INDEX/_pit or /INDEX/_search/point_in_time (keep_alive), closed on DELETE
  // /_pit or /_search/point_in_time. Each holds the documents as the search would serve them
  // when it opened; its pages (POST /_search with "pit") give each hit the sort values
  // [sort_base + its position, its position], read the last of "search_after" as the position
  // to go on after, and each answer names a newer id of the point in time ("pit-N-K"), while
  // the older ones still serve. A closed one answers 404.
  // The points in time open now.
  int OpenPits() const;
  // The search_after texts of the pages asked for, in order (empty for a first page).
  std::vector<std::string> PitAfters() const;

  // The documents as stored now, by _id, after the bulk writes applied.
  std::map<std::string, std::string> Stored() const;

  // Another writer's work: the document under id replaced (or added), or deleted. Either gives
  // it a new sequence number, so that an entry guarded by the one it was read at is refused
  // (409), as a server refuses it. The search keeps serving the documents as they were first
  // given (a scroll's snapshot); the multi-get (_mget) serves them as stored now.
  void Edit(const std::string& id, const std::string& source);
  void Delete(const std::string& id);
  // The highest sequence number given so far; -1 before any.
  int64_t MaxSeqNo() const;
  // The sequence number of the document stored under id; -1 when there is none.
  int64_t SeqNo(const std::string& id) const;
  // The hits that the pages of its searches served so far (a scroll's or a point in time's; the
  // lookups' and the multi-gets' apart).
  size_t Served() const;
  // The bodies of the bulk requests received.
  std::vector<std::string> BulkBodies() const;
  int Count(const std::string& kind) const;

 private:
  struct SliceScroll {
    size_t slice = 0, max = 1, next = 0, size = 0;  // next: the slice's documents given so far
  };
  Reply Answer(const RecordedRequest& req);
  std::string Page(size_t from, size_t size);
  std::string Hits(const std::vector<size_t>& positions, const std::string& scroll_id,
                   const std::vector<int64_t>& sorts);
  std::string MultiGet(const std::string& body);
  std::string LookUp(const std::string& body);
  std::vector<size_t> visible_;  // the positions in docs_ that the search's window holds
  bool versions_ = false;  // the search asked for each hit's sequence number
  // The fields of each source the search asked for ("_source": [...]); empty: the whole source.
  std::vector<std::string> source_fields_;
  std::string SlicePage(SliceScroll& s, const std::string& scroll_id);
  struct Pit {
    std::vector<StoredDoc> docs;
    std::vector<int64_t> seq_nos;
    int answers = 0;
  };
  // The positions of `docs` that a search with `body` selects (its date and write windows).
  std::vector<size_t> Select(const std::string& body, const std::vector<StoredDoc>& docs,
                             const std::vector<int64_t>& seq_nos) const;
  Reply PitPage(const RecordedRequest& req);
  void Refresh();  // search_stored's work: docs_ as stored now
  std::map<std::string, Pit> pits_;  // open, by the first part of their ids ("pit-N")
  int pits_opened_ = 0;
  std::vector<std::string> pit_afters_;

  mutable std::mutex mu_;
  std::vector<StoredDoc> docs_;
  std::string index_;
  std::map<std::string, std::string> stored_;
  std::map<std::string, int64_t> seq_nos_;  // by _id, of the documents in stored_
  std::vector<int64_t> served_seq_nos_;     // of docs_, as the search gives them
  int64_t next_seq_no_ = 0;
  size_t served_ = 0;
  std::vector<std::string> bulk_bodies_;
  std::map<std::string, int> counts_;
  size_t scroll_pos_ = 0;
  std::map<std::string, SliceScroll> slices_;  // by scroll id
  size_t page_size_ = 0;
};

// A search answer holding these hits, with a scroll id when it is not empty; each hit's sort value
// is the one in sorts at its place, or its place in the page; with seq_nos, each hit has the
// _seq_no at its place and _primary_term 1.
std::string SearchAnswer(const std::vector<StoredDoc>& hits, const std::string& scroll_id,
                         int64_t total = -1, const std::vector<int64_t>& sorts = {},
                         const std::vector<int64_t>& seq_nos = {});

// n small messages m0, m1, ... in date order: every fifth a top post without a topic, the four
// after it replies to it.
std::vector<StoredDoc> SmallThreads(int n);

// The shard statistics of the stand-in as the index dide of one shard (history "hist-0",
// one document counted), its marks where fake's writes stand now.
std::string OneShardStats(const FakeIndex& fake);
// The mapping of dide with the keyword sub-fields that the lookups of a window need (msgid,
// repto, topicid, echo).
std::string KeywordMapping();

// The members of a JSON object `source` that `fields` names, in their order, compact, as a search
// with a list of fields in its "_source" gives them.
std::string FilterSource(const std::string& source, const std::vector<std::string>& fields);

// The fields a search body lists in its "_source" ("_source": ["a", "b"]); empty when it lists
// none (whole sources).
std::vector<std::string> SourceFieldsOf(const std::string& body);

// A bulk answer that confirms every entry of `body` as written.
std::string BulkSuccess(std::string_view body);

// Stored documents (by id, as JSON) grouped by topic, each group by its members' ids; a document
// without a topic is a group of its own ("no topic: " and its id), so that runs whose fresh
// topics differ can be compared by the threads they leave.
std::set<std::set<std::string>> ThreadsOf(const std::map<std::string, std::string>& stored);

// Reads a document's JSON text back into a record (the test's own check of what was written).
d2ad::ESDoc ParseDoc(const std::string& json);

// Stored documents (by id, as JSON) with each topic replaced by "thread of " and the message id
// of the top post that holds it, so that runs whose fresh topics differ can be compared.
std::map<std::string, std::string> ThreadShape(const std::map<std::string, std::string>& stored);

}  // namespace test_support

// The tool's configuration and reading state (a scroll, or a point in time), and its index client: every request the tool makes of
// the index (the count, the pages, lookups, statistics, the bulk exchange) is built and its answer
// read in elastic/, in the engine's dialect (d2ad::Engine). Nothing here decides a thread or keeps
// a document; what a page brings is handed to whoever asked for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "d2ad/elastic.h"
#include "platform/http.h"
#include "platform/status.h"

namespace threadlink {

class RateLimit;

// A search to post: where, and its JSON body.
struct SearchRequest {
  std::string url, query;
  platform::http::Request http() const;  // refers to url and query
};

// A part of the index that a run reads: one shard of one index (of those an alias names), its
// documents written after a sequence number, or all of them.
struct ShardWindow {
  std::string index;
  int shard = 0;
  int64_t above = -1;  // read what has a greater _seq_no; -1: the whole shard
  // Read as `slices` sliced scrolls, of which this reading is `slice`.
  int slice = 0, slices = 1;
};

// Where a reading that must not end the process (a cycle of a service, which another cycle may
// mend) puts what stopped it: the first failure of a page or a lookup. Shared by every copy of a
// configuration; safe from any thread.
class ReadFailure {
 public:
  void Set(platform::Status s) {
    std::lock_guard<std::mutex> lock(mu_);
    if (first_.ok()) first_ = std::move(s);
  }
  platform::Status status() const {
    std::lock_guard<std::mutex> lock(mu_);
    return first_;
  }
  bool failed() const { return !status().ok(); }

 private:
  mutable std::mutex mu_;
  platform::Status first_;
};

namespace cloud {
class Unserved;
}  // namespace cloud

struct Conf {
  d2ad::ESConf ES;       // server base URL, index name, document type, dialect
  int64_t Step = 100;    // page size of the scrolled search, and the offset's advance per page
  int64_t From = 0;      // offset of the first page in date order
  std::string ScrollID;  // the scroll cursor; empty until the first page brings one
  // GetDocs's point in time, where the reading goes through one (ReadsThroughPit): its newest id,
  // empty until GetDocs opens it, and the JSON text of the last hit's sort values read, where the
  // next page starts (empty: at the first).
  std::string PitID, PitAfter;
  std::string Since;     // when set, the search reads only messages dated at or after it
  int Workers = 1;       // connections to read and write over at once
  // With Workers above 1, the search is read as Workers sliced scrolls: this one's slice.
  int Slice = 0;
  // When set, the search reads this window only, in place of the index (or its Slice).
  std::optional<ShardWindow> Window;
  // The windows the run reads (-checkpoint), each in place of the whole index; empty: the index.
  std::vector<ShardWindow> Windows;
  // The nodes of one cluster the requests are spread over (-es with several URLs; see
  // workers/nodes.h). Above 1, what a lost node makes fail is sent again for a while, and a
  // scroll that cannot go on is read again from its first page, once.
  int Nodes = 1;
  // How long one request may keep failing for a reason that may pass before it fails (-retry-for;
  // the clients try it again: platform/retry.h); zero: tried once. A scroll's page whose answer
  // was lost then has its reading read again from the first page (elastic/reread.h).
  std::chrono::seconds RetryFor{0};
  // What the run's clients share of the cluster's weather (platform/retry.h): a reading is not
  // read again once a request has given up. Empty: none.
  std::shared_ptr<platform::http::Weather> Weather;
  // What the service does not serve of the APIs the run can do without (cloud/unserved.h), one
  // record for every copy of this configuration. Empty: each is asked as if served.
  std::shared_ptr<cloud::Unserved> Unserved;
  // The documents a second the run is held to (-rate; elastic/rate_limit.h), one budget for every
  // copy of this configuration: the pages and lookups read and the batches written take from it.
  // Empty: no limit.
  std::shared_ptr<RateLimit> Rate;
  // When not empty, the pages bring only these fields of each source (a lean read), not whole
  // sources: a run that writes only what changes decides on them, and fetches the few documents it
  // writes whole before writing them (see LeanFields).
  std::vector<std::string> Lean;
  // The fields of a whole source kept as its bytes that are decoded as well (bits 1 <<
  // d2ad::ESDoc::Field; see FieldBits): what the run reads of a document beyond the bytes it
  // writes back. Every field unless told.
  uint16_t Decoded = 0xFFFF;
  // The topics for which a whole source laid out as the written form is skimmed, not kept (see
  // d2ad::ReadOptions::skim): those of documents the run never writes. None unless told.
  std::function<bool(std::string_view topic)> Skim;
  // Whether a reading clears its scroll once it is done with it (DELETE /_search/scroll), rather
  // than leaving the server to let it expire: a process that reads again and again (a follower)
  // would otherwise pile up open scrolls past the server's limit of them.
  bool ClearScrolls = false;
  // Told after each page of a reading is filed, on the reading's own thread: the documents read
  // so far and the count the reading started from (below 0: unknown). For a caller that shows
  // how far a long reading is (a follower's cycle); nothing when empty.
  std::function<void(int64_t read, int64_t total)> OnPage;
  // When set, a page or a lookup that fails stops the reading and is kept here, and the caller
  // decides; when empty, it ends the process with a fatal log entry, as a run's reading always has.
  std::shared_ptr<ReadFailure> Failure;
  // Ends the reading for `s`: kept in Failure when there is one (true: the caller goes on, the
  // reading done), else a fatal log entry.
  bool Fail(const platform::Status& s);

  // The number of documents in the index from its statistics, or -1 after logging why none
  // could be had.
  int64_t getDocsCount();

  // Makes every write the index has taken visible to searches (POST /INDEX/_refresh). Returns
  // the failure, with the server's reason, when the refresh fails or is refused.
  platform::Status Refresh();

  // Posts query to reqURL and reads the answer as a search response. Logs the query before
  // sending it. A request that cannot be built or fails, an answer that cannot be read, and an
  // answer that is a server error (an error status or an "error" member) are logged and
  // returned as errors.
  platform::Result<d2ad::ESRes> doSearchRequest(const std::string& reqURL,
                                                const std::string& query);

  // Reads the answer to a search posted to reqURL: its first JSON value as a search response, a
  // server error being an error. Logs nothing.
  static platform::Result<d2ad::ESRes> readSearch(const std::string& reqURL,
                                                  const platform::http::Response& answer);
  // As readSearch, for an answer with status `status` and body `body`, keeping the _source of
  // each hit that stands in the written form as its bytes (d2ad::Hit::Written, views into body),
  // and of each that stands in it but for \ufffd escapes its written form, made in *normal
  // (views into it). Of a source kept as its bytes, only the fields of Decoded are decoded; one
  // that Skim accepts is skimmed (d2ad::Hit::Skimmed). The hits of *room, when given, lend the
  // page's hits their places (d2ad::ReadOptions::room).
  platform::Result<d2ad::ESRes> readSearchKeepingSources(const std::string& reqURL, long status,
                                                         std::string_view body, std::string* normal,
                                                         std::vector<d2ad::Hit>* room = nullptr) const;

  // The URL of a scrolled search of the index, its scroll kept for `keep` ("5m"), asking for each
  // hit's version (seq_no_primary_term) where the engine has one to give, so that writes can be
  // guarded by it. Of `index` in place of the configured one, when given.
  std::string SearchURL(std::string_view keep, std::string_view index = {}) const;

  // The request for the page at offset `from`: the first-page request while there is no scroll
  // id, the scroll continuation with scroll_id after.
  SearchRequest searchRequest(int64_t from, const std::string& scroll_id) const;

  // Whether the reading goes through a point in time with search_after (elastic/pit.h) rather
  // than a scroll: where the engine has one (d2ad::Engine::PointInTime), but for a reading from
  // an offset (From other than 0), which only a scroll starts at.
  bool ReadsThroughPit() const { return ES.Dialect.PointInTime() && From == 0; }
  // The request that opens the reading's point in time, kept for `keep` ("5m"): on the configured
  // index, or on the window's index and its one shard alone (a search through a point in time
  // takes no preference of its own).
  platform::http::Request pitOpenRequest(std::string_view keep = "5m") const;
  // Opens the reading's point in time and gives its id. A request that cannot be built, a failed
  // exchange, an error answer and an answer without an id are the error; nothing is logged.
  platform::Result<std::string> OpenPit();
  // The request for the page after the hit whose sort values are `after` (their JSON text, as the
  // hit brought them; empty: the first page), through the point in time whose newest id is
  // `pit_id`, in date order; the same selection as searchRequest's first page (Since, Slice of
  // Workers, Window, Lean), asking for each hit's version.
  SearchRequest pitRequest(const std::string& pit_id, std::string_view after) const;
  // The request that closes the point in time `pit_id`.
  platform::http::Request pitCloseRequest(const std::string& pit_id, std::string* body) const;
  // Closes the point in time `pit_id` (its answer not examined).
  void ClosePit(const std::string& pit_id);

  // One page of the search. Through a point in time (ReadsThroughPit): opens it while PitID is
  // empty, then asks for the page after PitAfter, keeping the newest id in PitID and the page's
  // last sort values in PitAfter; the caller closes it (ClosePit(PitID)). Otherwise the scroll:
  // the first-page request while ScrollID is empty (with offset `from`), the scroll continuation
  // after, keeping the first scroll id the server sends. On failure the process ends with a fatal
  // log entry (with Failure, an empty page: see Fail).
  d2ad::ESRes GetDocs(int64_t from);

  // One exchange with body `data`, sent as JSON. Fails when the request cannot be built, the
  // exchange fails or the answer cannot be read; the status is reported, not examined.
  platform::Result<platform::http::Response> doRequest(const std::string& method,
                                                       const std::string& reqURL,
                                                       const std::string& data);

  // The client the exchanges go through.
  platform::http::Client* client = &platform::http::Default();
};

// The first-page and scroll bodies. With `since`, the first page's query keeps only the messages
// dated at or after it.
// With slices above 1, the query asks for slice `slice` of them.
// With seq_no_above of 0 or more, it keeps only the documents written after that sequence number.
// With `fields`, the hits bring only those fields of their sources.
std::string FirstPageQuery(int64_t size, int64_t from, std::string_view since = {}, int slice = 0,
                           int slices = 1, int64_t seq_no_above = -1,
                           const std::vector<std::string>& fields = {});
// What a lean read brings of each source: the fields that decide a message's thread (its id, its
// parent, its topic), with what the rules read (its date, conference and subject) and what the
// report reads (its conference, and whether it is misplaced) when they are asked for.
std::vector<std::string> LeanFields(bool rules, bool report);
// The fields named, as bits 1 << d2ad::ESDoc::Field.
uint16_t FieldBits(const std::vector<std::string>& names);
std::string ScrollQuery(const std::string& scroll_id);
// The body of a page through a point in time: `sort` (d2ad::Engine::PitSort), size hits after the
// sort values `after` (JSON text; empty: from the first), through the point in time `pit_id`
// (kept another 5m), selected as FirstPageQuery selects them. The total of hits is not counted:
// no reading asks for it.
std::string PitPageQuery(std::string_view sort, int64_t size, const std::string& pit_id,
                         std::string_view after, std::string_view since = {}, int slice = 0,
                         int slices = 1, int64_t seq_no_above = -1,
                         const std::vector<std::string>& fields = {});

}  // namespace threadlink

// The pages of the search (a scroll, or a point in time), fetched ahead of their reading.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "elastic/conf.h"
#include "elastic/reread.h"

namespace threadlink {

// What the hits of a page point into: the answer, and the written forms rendered for it.
struct PageBytes {
  std::string answer;
  std::string normal;    // written forms made of sources that held \ufffd escapes
  std::string rendered;  // written forms of sources decoded
  // What the page's preparation (see PageFetcher) made of it for its caller.
  std::string prepared;
  std::vector<size_t> places;
  std::vector<uint32_t> hashes;
  // By hit, kFreshSize bytes each: the fresh topic drawn for a top post without one, zeros for
  // the others.
  std::string fresh;
  static constexpr size_t kFreshSize = 36;
};

// Fetches the pages at offsets conf.From, conf.From + conf.Step, ... below total on a thread of
// its own, so that while one page is read into records the server is already at work on the
// next. The first empty page ends the pages, wherever it comes; when the pages below total have
// brought fewer hits than total - conf.From, further pages are fetched, one at a time, until an
// empty one.
//
// Through a scroll, the requests are those GetDocs makes, in the same order, each logged before
// it is sent; until a page has brought the scroll id, each request waits for the reading of the
// one before, whose answer decides it. After that each request goes out as soon as the answer
// before it has come, so that the server goes from page to page without waiting for the reader to
// wake, while fewer than `ahead` (kAhead unless told) fetched pages wait to be read.
//
// Through a point in time (Conf::ReadsThroughPit), the fetching thread opens it once a page is
// due, and each page's request goes out as soon as the answer before it has come too: what it
// needs of that answer (the newest id, the last hit's sort values) is taken from the raw bytes
// on the fetching thread (ReadPitTail), not from the reading. A page without hits is the last
// one asked for. The point in time is closed when the fetcher is destroyed, and before a failed
// page ends the process.
//
// Each answer is read into its page on a thread of its own, so that neither the requests nor the
// caller wait for the reading.
//
// A failed page need not end the run (elastic/reread.h): over several nodes, a reading whose
// contexts died with a node, or whose request found no node, cannot go on, so its pages are read
// again from the first one (a fresh scroll or point in time, which the nodes left serve), once;
// with retries (conf.RetryFor), so is a scroll whose page's answer was lost after the server may
// have served it (a page through a point in time is simply asked for again by the client). The
// pages read before stay read; the same documents read again take their place (the latest read
// of a message id stands for it).
//
// Held to a rate (conf.Rate), each request takes a page's worth of documents (conf.Step) from
// the budget before it goes out, and what a page did not bring is given back when it is handed
// over (the whole of a page never handed over).
class PageFetcher {
 public:
  static constexpr size_t kAhead = 2;

  // prepare, when given, is done to each page read well, on the reading thread.
  using Prepare = std::function<void(d2ad::ESRes*, PageBytes*)>;
  PageFetcher(Conf& conf, int64_t total, Prepare prepare = nullptr, size_t ahead = kAhead);
  ~PageFetcher();
  PageFetcher(const PageFetcher&) = delete;
  PageFetcher& operator=(const PageFetcher&) = delete;

  // Gives the next page in *page, with the answer's bytes in *bytes (the hits' written sources
  // are views into them), and keeps the first scroll id the server sends; false when every page
  // has been given. A failed page is logged and ends the process, as with GetDocs, unless the
  // pages are read again from the first (see above). Each answer is read on the fetching thread,
  // so that over several slices the pages are read side by side; there too every hit whose whole
  // _source holds text only but did not stand in the written form gets its written form
  // (d2ad::Hit::Written, what d2ad::AppendJSON gives for it), so that every such hit is stored
  // from those bytes.
  bool Next(d2ad::ESRes* page, std::unique_ptr<PageBytes>* bytes);
  // Takes back a page Next gave, once read, to free it on the fetching thread.
  void GiveBack(d2ad::ESRes page, std::unique_ptr<PageBytes> bytes);

 private:
  struct Fetched {
    std::string url;
    long status = 0;
    platform::Result<d2ad::ESRes> page = platform::Status::Error("not read yet");
    std::unique_ptr<PageBytes> bytes;  // the answer; what page's views point into
    bool read = false;                 // page holds the answer read, or the failed exchange
    int64_t charged = 0;               // the documents taken from conf_.Rate for it
    // Through a point in time: the answer showed no sort values to go on from, so no page was
    // asked for after it; a failure when it holds hits.
    bool cursorless = false;
  };

  // Opens the point in time of reading `generation` unless one is open; false (after queueing its
  // failure as a page) when it cannot be, or when that reading was given up meanwhile.
  bool OpenPit(int generation);
  // Takes `id` as the point in time's newest id (under mu_), to be closed at the end (and at a
  // stop: elastic/pit.h's open_pits).
  void KeepPit(const std::string& id);
  // Closes the point in time, if open; then none is open. Quickly (elastic/pit.h's CloseQuickly)
  // after a failure, when the server may be gone; otherwise through conf_.client.
  void ClosePit(bool quickly = false);
  void ClosePit(const std::string& id, uint64_t token, bool quickly);

  // Gives back to conf_.Rate what f took and did not bring, f having brought `hits`.
  void Unused(const Fetched& f, size_t hits = 0);

  // The thread's work: the pages of each reading, one reading after another until stop_.
  void Fetch(int64_t total);
  // The pages of reading `generation`, until the last, a failed exchange, stop_ or a new reading.
  void FetchPages(int64_t total, int generation);
  // Whether the pages are read again from the first after `failure`: over several nodes, once.
  // Starts the new reading when they are.
  bool ReadAgain(const platform::Status& failure);
  // The reading thread's work: each answer fetched, in order, read into its page, while the
  // fetching thread has the next request out already.
  void Read();

  Conf& conf_;
  const Prepare prepare_;
  const size_t ahead_;
  const bool pit_;  // the reading goes through a point in time (Conf::ReadsThroughPit)
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Fetched>> ready_;  // fetched, not yet taken, oldest first
  std::vector<std::pair<d2ad::ESRes, std::unique_ptr<PageBytes>>> spent_;  // read, to be freed
  std::vector<d2ad::Hit> room_;  // the reading thread's: hits done with, for the next page's
  std::string scroll_id_;         // conf_.ScrollID as the reading left it
  std::string pit_id_;            // the point in time's newest id; empty while none is open
  uint64_t pit_token_ = 0;        // its place among open_pits
  int64_t read_ = 0;              // pages read
  int64_t hits_read_ = 0;         // hits those pages brought
  bool empty_read_ = false;       // a page read was empty: the scroll has ended
  bool done_ = false;             // no page comes after those in ready_
  bool stop_ = false;
  int generation_ = 0;     // the reading under way: one more each time the pages are read again
  Rereads rereads_;
  std::thread thread_;
  std::thread reader_;
};

}  // namespace threadlink

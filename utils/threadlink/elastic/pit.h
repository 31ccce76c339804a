// Reading through a point in time (where the engine has one: d2ad::Engine::PointInTime): a
// snapshot of the index opened once, paged with search_after, closed when the reading ends.
// Unlike a scroll's continuation, a page's request names where it starts (the last hit's sort
// values) and asks for the same page however often it is sent, so a page whose answer was lost is
// simply sent again (its request is not http::Request::once).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace threadlink {

// What a page's answer tells the request after it, found in the raw answer without reading it
// through, so that the next request can go out before the page is read.
struct PitTail {
  enum Kind {
    kNext,   // a page with hits: `after` holds the last one's sort values
    kEmpty,  // a page without hits: the reading has ended
    kOdd,    // neither could be found (an error answer, or one not laid out as servers lay it)
  };
  Kind kind = kOdd;
  std::string id;     // the point in time's newest id ("pit_id"); empty when the answer gave none
  std::string after;  // the JSON text of the last hit's "sort" array, as it came
};
PitTail ReadPitTail(std::string_view answer);

// The id of a point in time just opened: "id" (Elasticsearch) or "pit_id" (OpenSearch) of the
// answer; empty when it holds neither as a string.
std::string ReadPitOpened(std::string_view answer);

// Sends the close request of a point in time (DELETE url with body) once, with short timeouts and
// no retry, through a client of the process's default options: after a failure, when the server
// may be gone, a close must not hold the run up for the retries' whole time (the server lets it
// expire at worst).
void CloseQuickly(const std::string& url, const std::string& body);

// The points in time open in this process, so that a stop that ends the process at once (a
// signal during the reading) can close them first. Safe from any thread.
namespace open_pits {
// Remembers the request that closes a point in time (DELETE url with body), under `token` (what
// the first call for it returned; 0 for a new one); returns the token.
uint64_t Keep(uint64_t token, std::string url, std::string body);
void Forget(uint64_t token);
// Sends each close request remembered, once, with a short timeout, and forgets them.
void CloseAll();
}  // namespace open_pits

}  // namespace threadlink

// The filing of what the pages bring: the collection pass reads every page (one scroll, or one a
// slice over the workers), files each hit into the working set, completes a window through
// lookups (filing/resolver.h), then calls the propagation. It owns what a hit becomes, a node
// and a record; it never writes to the index, and it never hands a topic down a chain itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "elastic/conf.h"
#include "elastic/pages.h"
#include "threads/container.h"

namespace threadlink {

// The collection pass: counts the index, fetches every page from conf.From on, files each
// message, gives top posts without a topic a fresh one, propagates topics and reports the sizes
// of the sets. A failed page ends the process (Conf::GetDocs); so does a spill file that cannot
// be opened or written.
struct ReadResult {
  bool counted = true;   // false: the count failed, so nothing was read
  size_t unsourced = 0;  // hits without a _source, logged and left out
  size_t read = 0;       // hits the pages brought
  size_t looked_up = 0;  // messages from outside a window, filed from lookups (-since, -checkpoint)
  int64_t in_index = -1; // the count of the index
  size_t left = 0;       // documents left as they stand (Container::Left)
};
ReadResult reassignTopic(Conf& conf, Container& con);
// The two halves of reassignTopic: the count, the pages and the lookups a window needs
// (ReadPages); then the rules, the propagation and what goes back, with the sets' sizes logged
// (DecideTopics).
ReadResult ReadPages(Conf& conf, Container& con);
void DecideTopics(Container& con);

// Files one fetched message as the collection pass does: its node takes the message's parent
// and topic (a top post without a topic gets a fresh one) and its document goes to the store
// with its _id, and its _index when it is not `index` (the configured one: the hit came through
// an alias), and its _routing, for the write-back. A later hit with the same message id takes
// the place of an earlier one. A hit without its _source is not filed: false. A store that
// cannot keep the document ends the process.
//
// From sliced scrolls (slice >= 0), a later hit takes the place of an earlier one only when its
// date sort value is greater, or equal and its slice's number is not lower: the document a
// single date-ordered scroll would end with, and for equal dates the one of the higher slice.
//
// A document whose fields do not all hold text (d2ad::ESDoc::Odd) is never written back whole:
// when only fields other than msgid, repto and topicid are odd, it takes part as any other and
// goes back by a partial update of its topic, when it has none; when one of those three is odd,
// it is left as it stands (an error line, counted in Left), its msgid and its topic, where they
// are text, still taking part so that replies under it reach their thread.
// A hit's record made ahead, its node to be filled in (see PrepareRecords): where, the place
// among the store's records it will have, and the hashes of its msgid, repto and topicid; for
// a top post without a topic, the fresh topic drawn for it (whose hash stands for the topicid's).
struct PreparedRecord {
  char* node;
  uint64_t seq;
  const uint32_t* hashes;
  std::string_view fresh;
};
bool fileHit(Container& con, d2ad::Hit& hit, std::string_view index = {}, int slice = -1,
             const PreparedRecord* prepared = nullptr);
inline bool fileHit(Container& con, d2ad::Hit&& hit, std::string_view index = {}, int slice = -1) {
  return fileHit(con, hit, index, slice);
}
// On a page's reading thread: when every hit of the page has its written form, the framed records
// fileHit would append for them, in bytes->prepared, each with room for its node at
// bytes->places[k]; otherwise both left empty. Each top post without a topic gets its fresh
// topic drawn there too (bytes->fresh). index is the run's configured index. A page made
// into records no longer needs the text of its answer, which is freed, the hits' views into it
// cleared: the filing of such a page reads only the records and the decoded fields.
// With changes_only, a hit filed with a topic that it keeps gets no record (its place is
// kNoPlace), as fileHit files it.
// Lean, every hit's record holds where its document goes back (FiledDoc::lean), and a page with
// a hit whose fields are not all text is filed one by one; with lean_versioned (Container::
// LeanPast), so does the record of every hit read at a version.
void PrepareRecords(std::string_view index, d2ad::ESRes* page, PageBytes* bytes,
                    bool changes_only = false, bool ghosts = false, bool lean = false,
                    bool lean_versioned = false);
inline constexpr size_t kNoPlace = static_cast<size_t>(-1);

// The topic of a top post without one that is left as it stands (never written back), derived
// from its message id: the same in every run.
std::string StandingTopic(std::string_view msgid);


}  // namespace threadlink

// For a run over a window of dates (-since): the messages outside the window that decide the
// topics of those inside it, and those whose topic the window changes, looked up in the index and
// filed beside the window's as outside messages.
#pragma once

#include "elastic/conf.h"
#include "threads/container.h"

namespace threadlink {

// Upward: each parent that a filed message names and that is not filed is looked up by message id
// (terms on msgid.keyword, in batches), level by level, until the messages found have a topic or
// are top posts, or are not in the index. Downward: the replies of the window's messages are
// looked up by parent (terms on repto.keyword), and the replies of those found without a topic in
// turn. Messages already filed are not filed again: the window's documents are newer. A lookup
// that fails ends the process (status 1), since topics decided without it could be wrong; over
// several nodes (conf.Nodes above 1) a lookup whose page fails is first read again from its first
// page, once, as the pages of the window are. With the rules, the messages they need (ghosts: the
// replies of placeholders the window fills; subjects: the top posts the window's joiners may
// join, SubjectSearches). Over several workers, the subject searches for the window's own joiners
// go out beside the lookups, on the same workers (conf.Workers connections in all, the lookups
// taken first), and those for the joiners that the lookups file after them; what they find is
// filed once the lookups are done, so that the threads are those of searches sent after them.
void ResolveOutside(Conf& conf, Container& con);

// Looks up the documents whose `field` ("msgid.keyword", "repto.keyword") is one of `values`,
// with a scrolled search for each thousand of them (spread over the workers, as ScanEach), and
// hands each hit to on_hit. Fails on the first failed page; over several nodes, on the first
// failed page of a batch's second reading.
platform::Status LookUp(Conf& conf, std::string_view field, const std::vector<std::string>& values,
                        const std::function<void(d2ad::Hit&)>& on_hit);

// The searches (each a search body's "query" value) for the top posts that the window's top posts
// with a reply prefix may join (-subjects): top posts (no repto) of each one's conference, from up
// to 30 days before it to its date, whose subject holds its words. A few searches for all of them, a couple of
// hundred top posts' reaches in each, reaches of one subject that overlap made one: together
// they find exactly the documents that a search for each top post would. Each is asked for a page
// of up to 5,000 hits without a scroll, and read as a scroll only when more match.
std::vector<std::string> SubjectSearches(const std::vector<ThreadRules::Joiner>& joiners);

// Every hit of each of `queries` (scrolled searches, each read again from its first page where
// Rereads allows), spread over the run's workers (conf.Workers, each with its worker client):
// on_hit is called from their threads, one query's hits in their order. The first failure, once
// every search under way has ended.
platform::Status ScanEach(Conf& conf, const std::vector<std::string>& queries, size_t page_size,
                          const std::function<void(d2ad::Hit&)>& on_hit);

}  // namespace threadlink

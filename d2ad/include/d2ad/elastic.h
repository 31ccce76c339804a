// The coordinates of an index and the per-message operations on it.
//
// Every operation blocks until its exchange with the server has ended and works on its own
// copies: the caller's records are never changed. The HTTP status of an answer is never looked
// at; an error answer is read like any other.
#pragma once

#include <string>
#include <vector>

#include "d2ad/engine.h"
#include "d2ad/records.h"
#include "platform/status.h"

namespace d2ad {

// What PutToIndex sent, and whether the exchange failed.
struct Stored {
  ESDoc Doc;
  platform::Status Err;
};

struct ESConf {
  std::string Host;   // base URL (scheme, host, port) without a trailing slash
  std::string Index;  // index name
  std::string Type;   // document type name
  // What the server speaks (engine.h): Elasticsearch 6 unless set, for example from
  // ProbeEngine. Without document types the operations search Host/Index/_search and store
  // under Host/Index/_doc/<id>, and Type is not used.
  Engine Dialect = {};

  // Searches for a document with this _id. OK when there is none; "Message <id> already in
  // index" when the search counts one or more; "Request time out" when the server says the
  // search timed out; otherwise the request's or the decoder's error. Logs nothing.
  platform::Status CheckID(const std::string& id) const;

  // Stores msg under its message id (PUT Host/Index/Type/<id>, the id percent-encoded as one
  // path segment), giving a top post without a topic a fresh one first. Logs the URL, then any
  // topic it gives. Returns the document as sent, and the error of a request that could not be
  // built or an exchange that failed; the server's answer is not read. A message with a field
  // that is not text (ESDoc::Odd) is not stored, since its JSON form would blank that field:
  // an error naming the field, and nothing sent.
  Stored PutToIndex(ESDoc msg) const;

  // Gives topics to the messages in list order and stores each one it changes: a top post
  // without a topic gets a fresh one; a reply without a topic gets its thread's, found by
  // searching the index for its parent and climbing from parent to parent (at most 27
  // searches), and a top post met on the way without a topic is given one and updated (one
  // with a field that is not text by a partial update of its topic alone; one whose msgid, repto
  // or topicid is not text ends the climb as a chain that cannot be followed). A reply
  // whose chain cannot be followed is marked misplaced ("yes") and stored so. Logs every step
  // and every failure and carries on; always returns OK.
  platform::Status AssignTopics(std::vector<ESDoc> messages) const;
};

}  // namespace d2ad

#include "d2ad/json.h"
#include "platform/log.h"
#include "platform/url.h"
#include "platform/uuid.h"
#include "request.h"
#include "topicid.h"

namespace d2ad {

namespace log = platform::log;
using platform::Result;
using platform::Status;

namespace internal {

std::string MessageIDQuery(std::string_view msgid) {
  // The id is searched as one quoted phrase: inside quotes only '"' and '\' are special, and a
  // phrase on a keyword field matches exactly that text. (Unquoted, the query syntax reads an id
  // such as "<1@host>" as a range and one with a space as two terms.)
  std::string phrase = "\"";
  for (char c : msgid) {
    if (c == '"' || c == '\\') phrase.push_back('\\');
    phrase.push_back(c);
  }
  phrase.push_back('"');
  std::string q =
      "{\"sort\": [{\"date\": {\"order\": \"desc\"}}, {\"_score\": { \"order\": \"desc\" }}], "
      "\"query\": { \"query_string\" : {\"fields\": [\"msgid\"], \"query\": \"msgid.keyword:";
  std::string text;
  AppendJSONString(&text, phrase);
  q.append(text, 1, text.size() - 2);  // the content of the JSON string, without its quotes
  q += " \"}}}";
  return q;
}

void topicid::getOrCreate(ESDoc* msg) const {
  if (msg->TopicID.empty() && msg->Repto.empty()) {
    log::Warning("New topic assign for message " + msg->MsgID);
    msg->TopicID = platform::uuid::MustNewString();
  }
}

Result<std::string> topicid::findTopicID(const std::string& msgid, int enter) const {
  const std::string searchQ = MessageIDQuery(msgid);
  log::Info(searchQ);
  auto body = doRequest(searchURI(es), searchQ, "POST");
  if (!body.ok()) return body.status();
  ESRes res;
  if (Status s = ReadESRes(body.value(), &res); !s.ok()) return s;
  // A count without hits is taken as not found too: there is no first hit to follow.
  if (res.Hits.Total == 0 || res.Hits.Hits.empty()) {
    log::Error(body.value());
    return Status::Error("MSGID " + msgid + " not found ");
  }
  const Hit& first = res.Hits.Hits.front();
  const ESDoc& doc = first.Source;
  // Fields that take part in the threading and hold no text: nothing can be told of its thread.
  if (doc.IsOdd(ESDoc::kMsgID) || doc.IsOdd(ESDoc::kRepto) || doc.IsOdd(ESDoc::kTopicID)) {
    return Status::Error("MSGID " + msgid + " found, but its " + doc.OddField + " is not text");
  }
  if (!doc.TopicID.empty()) return doc.TopicID;
  if (!doc.Repto.empty()) {
    if (enter > 25) {
      const std::string t = platform::uuid::MustNewString();
      log::Error("Maximum recurse depth. Top message not in index? Forse assign new topicID " + t);
      return t;
    }
    return findTopicID(doc.Repto, enter + 1);
  }
  const std::string t = platform::uuid::MustNewString();
  log::Warning(t);
  log::Warning("Top message " + doc.MsgID + " found but it is doesn not have a topicID");
  log::Warning("Generated new topicID " + t);
  log::Warning("Update top message");
  ESDoc updateDoc = doc;
  updateDoc.TopicID = t;
  // Back under the _id it was found under (its message id, for documents stored by this package).
  const std::string& id = first.ID.empty() ? updateDoc.MsgID : first.ID;
  if (doc.Odd != 0) {
    // Its JSON form would blank the fields that hold no text: only its topic is set.
    std::string text = "{\"doc\":{\"topicid\":";
    AppendJSONString(&text, t);
    text += "}}";
    const std::string uri =
        es.Host + es.Dialect.UpdatePath(es.Index, es.Type, PathSegmentEscape(id));
    if (auto post = doRequest(uri, text, "POST"); !post.ok()) {
      return Status::Error(post.status().code(), "Cant update document: " + post.status().message());
    }
    log::Info(text);
    return t;
  }
  const std::string text = ToJSON(updateDoc);
  const std::string postURI = putURI(es, id);
  if (auto put = doRequest(postURI, text, "PUT"); !put.ok()) {
    return Status::Error(put.status().code(), "Cant update document: " + put.status().message());
  }
  log::Info(text);
  return t;
}

}  // namespace internal

Status ESConf::AssignTopics(std::vector<ESDoc> messages) const {
  log::Info("====\nTrying assign topics\n====");
  for (ESDoc& m : messages) {
    log::Info("Working for " + m.MsgID);
    if (m.Repto.empty() && m.TopicID.empty()) {
      const std::string t = platform::uuid::MustNewString();
      m.TopicID = t;
      if (Stored s = PutToIndex(m); !s.Err.ok()) {
        log::Error(s.Err.message());
        continue;
      }
      log::Info("New topic " + t + " for message " + m.MsgID + " assigned");
    }
    if (!m.TopicID.empty()) {
      log::Info("message " + m.MsgID + " has already topicid " + m.TopicID);
      continue;
    }
    log::Info("Repto " + m.Repto + " found in message " + m.MsgID);
    auto topic = internal::topicid{*this}.findTopicID(m.Repto, 0);
    if (!topic.ok()) {
      log::Error(topic.status().message());
      m.Misplaced = "yes";
      log::Error("Message " + m.MsgID + " misplaced");
      if (Stored s = PutToIndex(m); !s.Err.ok()) log::Error(s.Err.message());
      continue;
    }
    m.TopicID = topic.value();
    if (Stored s = PutToIndex(m); !s.Err.ok()) {
      log::Error(s.Err.message());
      continue;
    }
    log::Info("Topic " + topic.value() + "found for message " + m.MsgID);
  }
  return Status::OK();
}

}  // namespace d2ad

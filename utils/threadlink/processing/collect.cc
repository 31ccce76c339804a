// The collection pass.
#include "elastic/pages.h"
#include "platform/log.h"
#include "platform/uuid.h"
#include "processing/container.h"

namespace threadlink {
namespace {

namespace log = platform::log;

// A fresh topic id: the third field of a new UUID's URN form.
std::string FreshTopic() {
  auto b = platform::uuid::NewRandom();
  if (!b.ok()) log::Fatal("cannot make a topic id: ", b.status());
  const std::string urn = platform::uuid::Urn(b.value());
  return urn.substr(urn.rfind(':') + 1);
}

}  // namespace

bool fileHit(Container& con, d2ad::Hit hit, std::string_view index) {
  // Without its _source the document is not known: writing it back would blank it.
  if (!hit.HasSource) return false;
  auto m = std::make_shared<Message>();
  m->Routing = std::move(hit.Routing);
  m->Doc = std::move(hit.Source);
  if (!hit.ID.empty() && hit.ID != m->Doc.MsgID) m->ID = std::move(hit.ID);
  if (!hit.Index.empty() && hit.Index != index) m->Index = std::move(hit.Index);
  if (!m->Doc.Repto.empty() || !m->Doc.TopicID.empty()) {
    con.Comments.Put(m->Doc.MsgID, m);
    con.ToUpdate.Put(m->Doc.MsgID, m);
  } else {
    m->Doc.TopicID = FreshTopic();
    ++con.FreshTopics;
    con.Comments.Put(m->Doc.MsgID, m);
  }
  return true;
}

ReadResult reassignTopic(Conf& conf, Container& con) {
  ReadResult result;
  const int64_t totalDocs = conf.getDocsCount();
  log::Info("Total documents in the index ", totalDocs);
  {
    // The server fetches each page while the one before is read and filed.
    PageFetcher pages(conf, totalDocs);
    for (d2ad::ESRes msgs; pages.Next(&msgs);) {
      log::Info("Processing ", static_cast<int64_t>(msgs.Hits.Hits.size()), " documents");
      for (d2ad::Hit& hit : msgs.Hits.Hits) {
        if (!hit.HasSource) {
          ++result.unsourced;
          log::Error("Document " + hit.ID + " came without its _source: it is not written back");
          continue;
        }
        fileHit(con, std::move(hit), conf.ES.Index);
      }
    }
  }
  processComments(con);
  log::Info("Top posts size ", static_cast<int64_t>(con.TopPosts.Size()));
  log::Info("Comments size ", static_cast<int64_t>(con.Comments.Size()));
  log::Info("To update size ", static_cast<int64_t>(con.ToUpdate.Size()));
  log::Info("\n" + std::to_string(con.ToUpdate.Size()) + "\n");
  result.counted = totalDocs >= 0;
  return result;
}

}  // namespace threadlink

#include "threads/container.h"

#include "platform/log.h"
#include "platform/uuid.h"

namespace threadlink {

std::unique_ptr<Container> newContainer() { return std::make_unique<Container>(); }

std::string FreshTopic() {
  auto b = platform::uuid::NewRandom();
  if (!b.ok()) platform::log::Fatal("cannot make a topic id: ", b.status());
  const std::string urn = platform::uuid::Urn(b.value());
  return urn.substr(urn.rfind(':') + 1);
}

bool GoesBack(const Container& con, uint32_t n, bool partial) {
  const Skeleton::Node& node = con.Messages.at(n);
  if (!node.fetched() || node.record == Skeleton::kNotWritten || KeepsStoredTopic(con, n)) return false;
  if (node.topic != Skeleton::kNoTopic) return true;
  return !partial && !(con.ChangesOnly && con.Outside.count(n) == 0);
}

bool NeedsRecord(std::string_view topic, bool changes_only, bool ghosts) {
  if (!changes_only || topic.empty()) return true;
  // A name-based UUID in its canonical form: version 5.
  return ghosts && topic.size() == 36 && topic[8] == '-' && topic[13] == '-' && topic[14] == '5';
}


platform::Status ForEachToUpdate(
    Container& con,
    const std::function<platform::Status(const FiledDoc&, std::string_view topic)>& f) {
  return ForEachToUpdateHeld(con, [&](const FiledDoc& doc, std::string_view topic,
                                      const DocumentStore::Hold&) { return f(doc, topic); });
}

platform::Status ForEachToUpdateHeld(
    Container& con, const std::function<platform::Status(const FiledDoc&, std::string_view topic,
                                                         const DocumentStore::Hold&)>& f) {
  return ForEachToUpdateHeld(con, nullptr, f);
}

platform::Status ForEachToUpdateHeld(
    Container& con, const ToUpdateChoice& choose,
    const std::function<platform::Status(const FiledDoc&, std::string_view topic,
                                         const DocumentStore::Hold&)>& f) {
  // Which records go back is decided where the store reads them (on its threads, several at
  // once); the skeleton and the topics are only read meanwhile.
  const Container& c = con;
  return con.Documents->ForEachLooked(
      [&c, &choose](std::string_view record, uint64_t number, std::vector<Looked>* kept) {
        Looked l;
        if (!DecodeFiled(record, &l.doc)) return platform::Status::Error("a stored document is unreadable");
        const Skeleton::Node& node = c.Messages.at(l.doc.node);
        // An earlier document of a message id fetched again is not written back.
        if (node.record != number || !GoesBack(c, l.doc.node, l.doc.partial)) {
          return platform::Status::OK();
        }
        l.topic = c.Messages.Topic(node.topic);
        if (choose && (!choose(l.doc.node, &l.topic) || (l.doc.partial && l.topic.empty()))) {
          return platform::Status::OK();
        }
        kept->push_back(l);
        return platform::Status::OK();
      },
      [&](const Looked& l, const DocumentStore::Hold& hold) { return f(l.doc, l.topic, hold); });
}

}  // namespace threadlink

#include "processing/container.h"

namespace threadlink {

std::unique_ptr<Container> newContainer() { return std::make_unique<Container>(); }

platform::Status ForEachToUpdate(
    Container& con,
    const std::function<platform::Status(const FiledDoc&, std::string_view topic)>& f) {
  return ForEachToUpdateHeld(con, [&](const FiledDoc& doc, std::string_view topic,
                                      const DocumentStore::Hold&) { return f(doc, topic); });
}

platform::Status ForEachToUpdateHeld(
    Container& con, const std::function<platform::Status(const FiledDoc&, std::string_view topic,
                                                         const DocumentStore::Hold&)>& f) {
  uint32_t seq = 0;
  return con.Documents->ForEachHeld([&](std::string_view record, const DocumentStore::Hold& hold) {
    FiledDoc doc;
    if (!DecodeFiled(record, &doc)) return platform::Status::Error("a stored document is unreadable");
    const uint32_t at = seq++;
    const Skeleton::Node& node = con.Messages.at(doc.node);
    // An earlier document of a message id fetched again is not written back, nor a message from
    // outside the window whose topic stays.
    if (node.record != at) return platform::Status::OK();
    if (KeepsStoredTopic(con, doc.node)) return platform::Status::OK();
    const std::string_view topic = con.Messages.Topic(node.topic);
    // A partial update without a topic would change nothing.
    if (doc.partial && topic.empty()) return platform::Status::OK();
    return f(doc, topic, hold);
  });
}

}  // namespace threadlink

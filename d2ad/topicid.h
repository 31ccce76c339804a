// The package's topic operations.
#pragma once

#include <string>

#include "d2ad/elastic.h"
#include "platform/status.h"

namespace d2ad::internal {

struct topicid {
  ESConf es;

  // Gives a top post without a topic (no TopicID, no Repto) a fresh topic and logs a warning
  // naming it; leaves any other document unchanged.
  void getOrCreate(ESDoc* msg) const;

  // The topic of the thread that message `msgid` belongs to, found by searching for it and,
  // while the message found has no topic, climbing to its parent (`enter` counts the steps; past
  // 25 a fresh topic is made up). A top post found without a topic is given one and updated.
  platform::Result<std::string> findTopicID(const std::string& msgid, int enter) const;
};

// The body of the search for a message by its exact id.
std::string MessageIDQuery(std::string_view msgid);

}  // namespace d2ad::internal

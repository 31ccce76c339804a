#include "main/run.h"

#include "main/exit_status.h"
#include "platform/log.h"
#include "processing/bulk.h"
#include "processing/container.h"

namespace threadlink {

int Run(const Options& options) {
  Conf conf = BuildConf(options);
  std::unique_ptr<Container> con = newContainer();
  const bool counted = reassignTopic(conf, *con);
  const WriteResult written = UpdateDocs(conf, *con);
  // The process ends here: its memory goes back with it, without a walk through every message.
  // (Held from a static, so that leak checkers see it as still in use.)
  static Container* const finished = con.release();
  (void)finished;
  if (counted && written.failed == 0) return kExitSuccess;
  platform::log::Error(std::string("Run incomplete: ") +
                       (counted ? "" : "the document count failed, so nothing was read; ") +
                       std::to_string(written.failed) + " of " + std::to_string(written.documents) +
                       " documents failed to be written");
  return kExitIncomplete;
}

}  // namespace threadlink

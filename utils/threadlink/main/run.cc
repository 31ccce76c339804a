#include "main/run.h"

#include "processing/container.h"

namespace threadlink {

int Run(const Options& options) {
  Conf conf = BuildConf(options);
  std::unique_ptr<Container> con = newContainer();
  reassignTopic(conf, *con);
  UpdateDocs(conf, *con);
  // The process ends here: its memory goes back with it, without a walk through every message.
  // (Held from a static, so that leak checkers see it as still in use.)
  static Container* const finished = con.release();
  (void)finished;
  return 0;
}

}  // namespace threadlink

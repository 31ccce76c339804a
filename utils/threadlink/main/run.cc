#include "main/run.h"

#include "processing/container.h"

namespace threadlink {

int Run(const Options& options) {
  Conf conf = BuildConf(options);
  std::unique_ptr<Container> con = newContainer();
  reassignTopic(conf, *con);
  UpdateDocs(conf, *con);
  return 0;
}

}  // namespace threadlink

// threadlink: repairs the thread structure of a message archive in an Elasticsearch index.
#include <unistd.h>

#include <string>
#include <vector>

#include "main/exit_status.h"
#include "main/options.h"
#include "main/run.h"

int main(int argc, char** argv) {
  std::string output;
  auto options = threadlink::ParseOptions(
      argc > 0 ? argv[0] : "threadlink",
      std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), &output);
  if (!options) {
    [[maybe_unused]] ssize_t n = write(STDERR_FILENO, output.data(), output.size());
    return threadlink::kExitUsage;
  }
  return threadlink::Run(*options);
}

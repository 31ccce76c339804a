// The option parser: never crashes; an accepted command line has a positive step, and a refused
// one always shows the usage text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(cur);
  std::string out;
  auto o = threadlink::ParseOptions("threadlink", args, &out);
  if (o && o->step <= 0) std::abort();
  if (!o && out.find("Usage of threadlink:\n") == std::string::npos) std::abort();
  return 0;
}

// threadlink_man PAGE COMPLETION: writes the tool's manual page and its bash completion script,
// both made from its table of options, to the two files named.
#include <cstdio>
#include <fstream>
#include <string>

#include "main/manual.h"

namespace {

bool Write(const char* path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "threadlink_man: cannot write %s\n", path);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: threadlink_man PAGE COMPLETION\n");
    return 2;
  }
  const bool ok =
      Write(argv[1], threadlink::ManPage()) && Write(argv[2], threadlink::BashCompletion());
  return ok ? 0 : 1;
}

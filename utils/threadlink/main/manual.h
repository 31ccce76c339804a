// The tool's manual page (roff) and its bash completion script, both made from the table of
// options that the usage text is made from (DeclareOptions), so that they list what the usage
// text lists, with the same help texts and defaults. threadlink_man writes them at build time.
#pragma once

#include <string>

namespace threadlink {

std::string ManPage();
std::string BashCompletion();

}  // namespace threadlink

// The tool's exit statuses.
#pragma once

namespace threadlink {

enum ExitStatus {
  kExitSuccess = 0,     // everything was counted, read and written
  kExitFatal = 1,       // the run stopped (a failed page): nothing was written back
  kExitUsage = 2,       // the command line could not be parsed, or help was asked for
  kExitIncomplete = 3,  // the run went to its end, but the count or some writes failed
};

}  // namespace threadlink

// The tool's exit statuses.
#pragma once

namespace threadlink {

enum ExitStatus {
  kExitSuccess = 0,     // everything was counted, read and written
  kExitFatal = 1,       // the run stopped (a failed page): nothing was written back
  kExitUsage = 2,       // the command line could not be parsed, or help was asked for
  kExitIncomplete = 3,  // the run went to its end, but the count or some writes failed
  // Stopped by SIGINT or SIGTERM (128 + the signal's number, as the shells report it): no new
  // batch was sent, the threads written stand whole.
  kExitInterrupted = 130,
  kExitTerminated = 143,
};

}  // namespace threadlink

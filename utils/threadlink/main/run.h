#pragma once

#include "main/options.h"

namespace threadlink {

// The run sequence: builds the configuration and the working set, runs the collection pass and
// the bulk write-back. Returns the exit status (a failed page ends the process before).
int Run(const Options& options);

}  // namespace threadlink

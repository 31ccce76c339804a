// The propagation: hands each reply the topic of the nearest message up its reply chain that has
// one, consulting the rules beyond reply links where they are asked for (threads/rules.h). It
// runs after the last page is filed, reads and changes only the skeleton, one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "threads/container.h"

namespace threadlink {

// Hands each reply in Comments the topic of the nearest message up its reply chain that has one
// (see propagate.cc), walking Comments in the order the ids were first seen.
void processComments(Container& con);

// processComments over the given message ids, in their order.
void processKeys(Container& con, const std::vector<std::string>& snapshot);

}  // namespace threadlink

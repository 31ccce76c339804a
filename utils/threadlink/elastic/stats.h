// Reading the document count from an index statistics reply.
#pragma once

#include <string>

#include "platform/byte_source.h"
#include "platform/status.h"

namespace threadlink {

// Reads the first JSON value of `source` as index statistics and returns the number at
// indices.<index>.primaries.docs.count; for a name that is not filed under indices (an alias, a
// pattern), the number at _all.primaries.docs.count, the total over what it names. Fails with the reader's error when the reply is not JSON
// or "indices" is not an object of objects, and with an error naming the first missing or
// wrongly kinded step when the path cannot be followed.
platform::Result<double> ReadDocsCount(platform::ByteSource& source, const std::string& index);

// Reads the first JSON value of `source` as the answer of _count and returns its "count". Fails
// with the reader's error when it is not JSON, and when count is missing or not a number.
platform::Result<double> ReadCountAnswer(platform::ByteSource& source);

}  // namespace threadlink

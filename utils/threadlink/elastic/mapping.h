// What the index's mapping says about the documents the tool writes back.
#pragma once

#include <string>
#include <string_view>

#include "elastic/conf.h"

namespace threadlink {

// Why the index does not keep each document whole in its _source ("_source is disabled",
// "_source excludes [message]"), so that writing documents back from their _source would erase
// the rest; empty when it does. Reads the mapping of conf.ES.Index (each index behind an alias).
// A mapping that cannot be had or read tells nothing: empty, and nothing is logged.
std::string SourceRestriction(Conf& conf);

// The same, from a mapping answer's body.
std::string SourceRestrictionIn(std::string_view mapping);

}  // namespace threadlink

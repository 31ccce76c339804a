// What the index's mapping says about the documents the tool writes back.
#pragma once

#include "platform/status.h"

#include <string>
#include <initializer_list>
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

// Why an index's settings make its _source synthetic (index.mapping.source.mode "synthetic", or
// index.mode "logsdb" or "time_series" without a source mode of their own), for any index of a
// settings answer in flat form; empty when none does, or when the answer cannot be read.
std::string SyntheticSourceIn(std::string_view settings);

// What the mapping of conf.ES.Index says, read once. On an engine whose indices may rebuild their
// _source (SyntheticSource()), the indices' settings are read too.
struct Mapping {
  bool read = false;               // the mapping could be had and read
  platform::Status failure;        // why the mapping could not be had, with its code
  std::string source_restriction;  // as SourceRestriction
  // The keyword sub-fields that lookups by message id and by parent need and some index behind
  // the name lacks ("msgid.keyword", "repto.keyword", or both, joined by " and "); empty when
  // every index has them.
  std::string missing_keywords;

  // The fields whose keyword sub-fields lookups may need, and those every index behind the name
  // has (bit i for kKeywordField[i]).
  static constexpr int kKeywordFields = 4;
  static constexpr std::string_view kKeywordField[kKeywordFields] = {"msgid", "repto", "topicid",
                                                                     "echo"};
  unsigned keywords = 0;
  // Of the given fields (empty ones are passed over), those without a keyword sub-field in some
  // index: "topicid.keyword", joined by " and "; empty when every index has them all.
  std::string Missing(std::initializer_list<std::string_view> fields) const;
};
Mapping ReadMapping(Conf& conf);
Mapping ReadMappingIn(std::string_view mapping);

}  // namespace threadlink

// The tool's command line: the table of options, its parsing into Options (sequence/options.h)
// and the version text.
#pragma once

#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "sequence/options.h"
#include "platform/flags.h"

namespace threadlink {

// What -version prints.
std::string VersionText();

inline constexpr int64_t kMaxWorkers = 64;

// True for an ISO 8601 date (2024-03-01) or date-time (2024-03-01T10:20, 2024-03-01T10:20:30,
// with a fraction of a second and a zone, Z or +03:00 or +0300, after it), with a real day of a
// real month and a time within the day.
bool IsIsoDate(std::string_view s);

// Declares the tool's options in fs, with their defaults and help texts, and the end of the usage
// text: the one table that ParseOptions parses and the manual page describes.
void DeclareOptions(platform::flags::FlagSet& fs);

// Parses the arguments after the program name. Returns the options, or nothing after putting in
// *output what the user must see (a message and the usage text, or the usage text for help);
// the process then ends with status 2. A step of zero or less is refused, since the pages would
// never reach the end of the index; so is a -cacert file that cannot be read or holds no
// certificate, a -cert or -key that cannot be presented (a file that cannot be read, no
// certificate, no key, a key not the certificate's, an encrypted key that the passphrase of
// THREADLINK_KEY_PASSWORD does not open), -key without -cert, and a rate below zero.
std::optional<Options> ParseOptions(const std::string& program,
                                    const std::vector<std::string>& args, std::string* output);

}  // namespace threadlink

// Double-quoted text with backslash escapes, as the log and the option errors print it.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Returns s between double quotes. `"` and `\` are escaped, \a \b \f \n \r \t \v use their
// short escapes, other control bytes, DEL and bytes that are not valid UTF-8 become \xNN,
// other non-printable runes \uNNNN or \UNNNNNNNN; printable runes are kept as they are.
std::string Quote(std::string_view s);

// Appends Quote(s) to out.
void AppendQuoted(std::string* out, std::string_view s);

}  // namespace platform

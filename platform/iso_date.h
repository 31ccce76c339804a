// ISO 8601 dates and date-times, in the two forms this repository reads: the strict form a user
// types on a command line, and the looser one message archives hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::iso_date {

enum class Form {
  // 2024-03-01 or 2024-03-01T10:20[:30[.123456789]][Z|+03:00|+0300]: a real day of a real
  // month, a time within the day, a zone within a day's offsets.
  kStrict,
  // As well: a space for the T, a comma for the point, any number of fraction digits, a zone
  // of hours alone (+03); any day from 1 to 31 and any two-digit time.
  kLoose,
};

// Milliseconds since 1970 (UTC unless the text names a zone); nothing when s is not a date of
// that form.
std::optional<int64_t> Parse(std::string_view s, Form form);

}  // namespace platform::iso_date

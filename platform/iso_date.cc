/*
 * Turns ISO 8601 text into milliseconds since 1970 by consuming it from the left. Parse passes its
 * own view to Digits and Take, which drop what they match, so the order of those calls is the
 * grammar. The fields then go through DaysFromCivil, and text left unread at the end makes the
 * result nullopt.
 */
#include "platform/iso_date.h"

namespace platform::iso_date {
namespace {

// Needs exactly n digits at the front. On failure the view has not moved, though *v may hold a
// partial number.
bool Digits(std::string_view* s, size_t n, int* v) {
  if (s->size() < n) return false;
  *v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = (*s)[i];
    if (c < '0' || c > '9') return false;
    *v = *v * 10 + (c - '0');
  }
  s->remove_prefix(n);
  return true;
}

bool Take(std::string_view* s, char c) {
  if (s->empty() || s->front() != c) return false;
  s->remove_prefix(1);
  return true;
}

// Days from 1970-01-01 to the given civil date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so a leap day comes last and needs no case of its own. For
  // 2024-03-01: era 5, yoe 24, doy 0, doe 8766, and 730485 + 8766 - 719468 = 19783.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<int64_t> Parse(std::string_view s, Form form) {
  const bool strict = form == Form::kStrict;
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!Digits(&s, 4, &year) || !Take(&s, '-') || !Digits(&s, 2, &month) || !Take(&s, '-') ||
      !Digits(&s, 2, &day) || month < 1 || month > 12 || day < 1 || day > 31) {
    return std::nullopt;
  }
  if (strict) {
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return std::nullopt;
  }
  int64_t frac_ms = 0, offset_min = 0;
  if (Take(&s, 'T') || (!strict && Take(&s, ' '))) {
    if (!Digits(&s, 2, &hour) || !Take(&s, ':') || !Digits(&s, 2, &minute)) return std::nullopt;
    if (Take(&s, ':')) {
      if (!Digits(&s, 2, &second)) return std::nullopt;
      if (Take(&s, '.') || (!strict && Take(&s, ','))) {
        // scale reaches 0 after three digits, so later ones are consumed but add nothing: .25
        // gives 200 + 50, .1239 gives 123.
        int64_t scale = 100;
        size_t n = 0;
        while (!s.empty() && s.front() >= '0' && s.front() <= '9' && (!strict || n < 9)) {
          frac_ms += (s.front() - '0') * scale;
          scale /= 10;
          s.remove_prefix(1);
          ++n;
        }
        if (n == 0) return std::nullopt;
      }
    }
    if (strict && (hour > 23 || minute > 59 || second > 59)) return std::nullopt;
    if (!s.empty() && !Take(&s, 'Z')) {
      // The sign is noted before Take removes it.
      const bool minus = s.front() == '-';
      if (!Take(&s, '+') && !Take(&s, '-')) return std::nullopt;
      int zh, zm = 0;
      if (!Digits(&s, 2, &zh)) return std::nullopt;
      Take(&s, ':');
      if ((strict || !s.empty()) && !Digits(&s, 2, &zm)) return std::nullopt;
      if (strict && (zh > 23 || zm > 59)) return std::nullopt;
      offset_min = (minus ? -1 : 1) * (zh * 60 + zm);
    }
  }
  if (!s.empty()) return std::nullopt;
  return ((DaysFromCivil(year, month, day) * 24 + hour) * 60 + minute - offset_min) * 60000 +
         second * 1000 + frac_ms;
}

}  // namespace platform::iso_date

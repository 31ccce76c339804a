/*
 * Runs one table of texts through Parse in both forms and compares each result with the expected
 * milliseconds, or with kNone where the form refuses the text.
 */
#include "platform/iso_date.h"

#include <gtest/gtest.h>

namespace platform::iso_date {
namespace {

TEST(IsoDateTest, BothForms) {
  constexpr int64_t kDay = 86400000;
  // The other times build on d: 10:20:30.5 is 37230500 ms into the day, and taking off three hours
  // for +03:00 leaves 26430500.
  const int64_t d = 19783 * kDay;  // 2024-03-01
  // Stands for nullopt; four-digit years keep real results far away from it.
  constexpr int64_t kNone = INT64_MIN;
  struct Case {
    const char* text;
    // Loose 2023-02-29 lands on 1 March 2023, 366 days before d, hence 19417.
    int64_t strict, loose;  // kNone: not a date of that form
  } cases[] = {
      {"2024-03-01", d, d},
      {"2024-03-01T10:20", d + 37200000, d + 37200000},
      {"2024-03-01T10:20:30Z", d + 37230000, d + 37230000},
      {"2024-03-01T10:20:30.5+03:00", d + 26430500, d + 26430500},
      {"2024-03-01T10:20:30.123456789-0130", d + 42630123, d + 42630123},
      {"2024-03-01T10:20:30.1234567891", kNone, d + 37230123},  // ten digits of a second
      {"2024-03-01 10:20:30,25", kNone, d + 37230250},
      {"2024-03-01T10:20+03", kNone, d + 26400000},
      {"2024-02-30", kNone, d},  // a day February lacks: loose counts on into March
      {"2023-02-29", kNone, 19417 * kDay},
      {"2024-02-29", d - kDay, d - kDay},
      {"2024-03-01T24:00", kNone, d + kDay},
      {"2024-03-01T10:20+24:00", kNone, d + 37200000 - kDay},
      {"2024-13-01", kNone, kNone},
      {"2024-03-32", kNone, kNone},
      {"2024-03-01Z", kNone, kNone},
      {"2024-03-01T10", kNone, kNone},
      {"2024-03-01T10:20:30.", kNone, kNone},
      {"24-03-01", kNone, kNone},
      {"", kNone, kNone},
  };
  for (const Case& c : cases) {
    const auto strict = Parse(c.text, Form::kStrict), loose = Parse(c.text, Form::kLoose);
    EXPECT_EQ(strict.value_or(kNone), c.strict) << c.text;
    EXPECT_EQ(loose.value_or(kNone), c.loose) << c.text;
  }
}

}  // namespace
}  // namespace platform::iso_date

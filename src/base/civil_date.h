// Days since 1970-01-01 as a date of the proleptic Gregorian calendar (H.
// Hinnant's civil_from_days): the one reading of a day count as a calendar
// date, for the log's timestamps, the state documents' creation times and a
// build's commit date. Pure; any thread.
#pragma once

#include <cstdint>

namespace kel::civil_date {

struct Date {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
};

constexpr Date fromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  Date out;
  out.year = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  out.day = doy - (153 * mp + 2) / 5 + 1;
  out.month = mp < 10 ? mp + 3 : mp - 9;
  if (out.month <= 2) ++out.year;
  return out;
}

static_assert(fromDays(0).year == 1970 && fromDays(0).month == 1 && fromDays(0).day == 1);
static_assert(fromDays(19723).year == 2024 && fromDays(19723).month == 1 && fromDays(19723).day == 1);
static_assert(fromDays(11016).year == 2000 && fromDays(11016).month == 2 && fromDays(11016).day == 29);

}  // namespace kel::civil_date

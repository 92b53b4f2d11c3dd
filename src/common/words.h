// Version words and date words.
//
// Version word: 32 bits, from the most significant byte down: platform
// (CPU family), major, minor, build; shown as "%d.%d.%d.%d". In a
// bootloader's version the minor byte names the board's memory variant.
//
// Date word: year << 16 | month << 8 | day, compared as an unsigned number,
// shown as "%d/%d/%d".
#pragma once

#include <cstdint>

namespace upd {

constexpr unsigned version_platform(uint32_t v) { return v >> 24; }
constexpr unsigned version_major(uint32_t v) { return (v >> 16) & 0xFF; }
constexpr unsigned version_minor(uint32_t v) { return (v >> 8) & 0xFF; }
constexpr unsigned version_build(uint32_t v) { return v & 0xFF; }
constexpr uint32_t make_version(unsigned platform, unsigned major, unsigned minor, unsigned build) {
  return (platform & 0xFFu) << 24 | (major & 0xFFu) << 16 | (minor & 0xFFu) << 8 | (build & 0xFFu);
}

constexpr unsigned date_year(uint32_t d) { return d >> 16; }
constexpr unsigned date_month(uint32_t d) { return (d >> 8) & 0xFF; }
constexpr unsigned date_day(uint32_t d) { return d & 0xFF; }
constexpr uint32_t make_date(unsigned year, unsigned month, unsigned day) {
  return (year & 0xFFFFu) << 16 | (month & 0xFFu) << 8 | (day & 0xFFu);
}

// Whether a date word names a day of the Gregorian calendar: year 1 or
// later, month 1 to 12, day 1 to the month's last day (29 February in leap
// years only).
constexpr bool date_is_calendar(uint32_t d) {
  const unsigned year = date_year(d), month = date_month(d), day = date_day(d);
  if (year == 0 || month < 1 || month > 12 || day < 1) return false;
  constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1u : 0u);
}

static_assert(make_version(0x2D, 8, 0, 3) == 0x2D080003u);
static_assert(date_is_calendar(make_date(2024, 2, 29)) && !date_is_calendar(make_date(2023, 2, 29)));
static_assert(date_is_calendar(make_date(2000, 2, 29)) && !date_is_calendar(make_date(1900, 2, 29)));
static_assert(!date_is_calendar(make_date(2023, 13, 1)) && !date_is_calendar(make_date(2023, 4, 31)));
static_assert(!date_is_calendar(make_date(2023, 10, 0)) && !date_is_calendar(0));
static_assert(make_date(2023, 10, 26) == 0x07E70A1Au);

}  // namespace upd

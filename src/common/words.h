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

static_assert(make_version(0x2D, 8, 0, 3) == 0x2D080003u);
static_assert(make_date(2023, 10, 26) == 0x07E70A1Au);

}  // namespace upd

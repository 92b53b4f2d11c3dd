// Text helpers for fixed-size fields.
#pragma once

#include <cstddef>

namespace upd {

// The character right after the first `marker` in the NUL-terminated text
// of a `size`-byte field, where a slot digit is written; nullptr when there
// is no marker, or when the marker ends the field so that a digit written
// there would leave the field without its terminating NUL.
char* find_digit_after(char* field, size_t size, const char* marker);

}  // namespace upd

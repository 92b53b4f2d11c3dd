/*
 * Finds where a slot digit goes after a marker.
 */
#include "common/text.h"

#include <cstring>

namespace upd {

char* find_digit_after(char* field, size_t size, const char* marker) {
  char* at = std::strstr(field, marker);
  if (at == nullptr) return nullptr;
  char* digit = at + std::strlen(marker);
  // A digit at index size-1 would replace the terminator.
  if (*digit == '\0' && static_cast<size_t>(digit - field) + 1 >= size) return nullptr;
  return digit;
}

}  // namespace upd

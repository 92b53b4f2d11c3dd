#include "common/flash_counts.h"

#include <cstring>

namespace upd {

bool all_erased(const void* data, uint64_t count) {
  const auto* p = static_cast<const unsigned char*>(data);
  // The first byte compared, then every byte with its predecessor.
  return count == 0 || (p[0] == 0xFF && std::memcmp(p, p + 1, count - 1) == 0);
}

}  // namespace upd

// CRC-32 of the boot environment and the image components: the standard
// reflected CRC-32 (polynomial 0xEDB88320), as zlib's crc32. The running
// value is inverted before and after each call, so a checksum over several
// pieces is chained by passing the previous result, starting from 0:
//   crc32(crc32(0, a, na), b, nb) == crc32(0, ab, na + nb)
#pragma once

#include <cstddef>
#include <cstdint>

namespace upd {

uint32_t crc32(uint32_t crc, const void* data, size_t length);

}  // namespace upd

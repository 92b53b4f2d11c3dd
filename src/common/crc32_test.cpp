/*
 * Checks crc32 against the standard check value and against zlib's crc32 as an independent oracle,
 * over whole buffers, two-piece chaining and arbitrary start values.
 */
#include "common/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

namespace upd {
namespace {

TEST(Crc32, CheckValue) {
  // Empty input gives 0: the start value is inverted, no byte is taken, and it is inverted back.
  EXPECT_EQ(crc32(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32(0, "", 0), 0u);
}

// zlib's crc32 is the independent oracle: random data of every length up to
// a few blocks, at every alignment, whole and chained in two pieces.
TEST(Crc32, AgreesWithZlibWholeAndChained) {
  std::mt19937 rng(12345);
  std::vector<unsigned char> buf(4096 + 8);
  for (auto& b : buf) b = static_cast<unsigned char>(rng());
  // Lengths step by 1 through 70, across the byte loop and the switch to lanes at two blocks, then
  // by 37 up to 1100.
  for (size_t len = 0; len <= 1100; len += (len < 70 ? 1 : 37)) {
    for (size_t align = 0; align < 8; ++align) {
      const unsigned char* p = buf.data() + align;
      const uint32_t want = static_cast<uint32_t>(::crc32(0, p, static_cast<uInt>(len)));
      ASSERT_EQ(crc32(0, p, len), want) << "len " << len << " align " << align;
      // A cut at a third can put the two pieces on different paths, e.g. length 100 splits into 33
      // and 67 bytes, below and above the 64-byte lane threshold of a 64-bit build.
      const size_t cut = len / 3;
      ASSERT_EQ(crc32(crc32(0, p, cut), p + cut, len - cut), want) << "len " << len;
    }
  }
  EXPECT_EQ(crc32(0, buf.data(), buf.size()),
            static_cast<uint32_t>(::crc32(0, buf.data(), static_cast<uInt>(buf.size()))));
}

TEST(Crc32, ChainsFromAnyStartValue) {
  const char* text = "boot environment";
  for (uint32_t start : {0u, 1u, 0xFFFFFFFFu, 0xDEADBEEFu}) {
    EXPECT_EQ(crc32(start, text, std::strlen(text)),
              static_cast<uint32_t>(::crc32(start, reinterpret_cast<const Bytef*>(text),
                                            static_cast<uInt>(std::strlen(text)))));
  }
}

}  // namespace
}  // namespace upd

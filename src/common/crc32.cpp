#include "common/crc32.h"

#include <array>
#include <bit>
#include <cstring>
#include <type_traits>

namespace upd {
namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;

// The byte table: the CRC register after one byte from a zero register.
using ByteTable = std::array<uint32_t, 256>;
constexpr ByteTable make_byte_table() {
  ByteTable t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
    t[b] = c;
  }
  return t;
}
constexpr ByteTable kByteTable = make_byte_table();
static_assert(kByteTable[1] == 0x77073096u, "CRC-32 table");

constexpr uint32_t zero_byte(uint32_t c) { return (c >> 8) ^ kByteTable[c & 0xFF]; }

// Braided CRC: the data is read in machine words, dealt round-robin to
// kLanes independent CRC registers that advance side by side (the
// processor overlaps their table lookups), and the registers are folded
// into one at the end.
//
// The CRC is linear: a register value r in front of the data stands for r
// XORed into the data's first four bytes. So a lane's register is kept as
// a word to be XORed into the lane's next data word, kLanes words ahead of
// the word just taken: kLaneTable[k][b] is what byte b at byte k of a word
// becomes when carried over the rest of its word and the kLanes - 1 words
// of the other lanes, that is the register after byte b followed by
// (kWordBytes - 1 - k) + (kLanes - 1) * kWordBytes zero bytes.
using Word = std::conditional_t<sizeof(void*) >= 8, uint64_t, uint32_t>;
constexpr int kWordBytes = sizeof(Word);
constexpr int kLanes = 4;
constexpr size_t kBlockBytes = size_t{kLanes} * kWordBytes;

using LaneTable = std::array<std::array<uint32_t, 256>, kWordBytes>;
constexpr LaneTable make_lane_table() {
  LaneTable t{};
  for (int k = 0; k < kWordBytes; ++k) {
    const int zeros = (kWordBytes - 1 - k) + (kLanes - 1) * kWordBytes;
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t c = kByteTable[b];
      for (int z = 0; z < zeros; ++z) c = zero_byte(c);
      t[k][b] = c;
    }
  }
  return t;
}
constexpr LaneTable kLaneTable = make_lane_table();

static_assert(std::endian::native == std::endian::little, "words are read little-endian");
inline Word load_word(const unsigned char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The register after one lane's word carried kLanes words ahead.
inline Word advance_lane(Word w) {
  Word r = 0;
#pragma GCC unroll 8
  for (int k = 0; k < kWordBytes; ++k) r ^= kLaneTable[k][(w >> (8 * k)) & 0xFF];
  return r;
}

// The register after the bytes of one word, from a register already XORed
// into it.
inline Word crc_word(Word w) {
#pragma GCC unroll 8
  for (int k = 0; k < kWordBytes; ++k) w = (w >> 8) ^ kByteTable[w & 0xFF];
  return w;
}

}  // namespace

uint32_t crc32(uint32_t crc, const void* data, size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t c = ~crc;
  // Two blocks at least: the lanes run over all blocks but the last, which
  // folds them together.
  if (length >= 2 * kBlockBytes) {
    Word lane[kLanes] = {c};
    size_t blocks = length / kBlockBytes - 1;
    length -= (blocks + 1) * kBlockBytes;
    for (; blocks != 0; --blocks, p += kBlockBytes) {
      Word w[kLanes];
#pragma GCC unroll 4
      for (int i = 0; i < kLanes; ++i) w[i] = lane[i] ^ load_word(p + i * kWordBytes);
#pragma GCC unroll 4
      for (int i = 0; i < kLanes; ++i) lane[i] = advance_lane(w[i]);
    }
    Word folded = 0;
    for (int i = 0; i < kLanes; ++i, p += kWordBytes) {
      folded = crc_word(folded ^ lane[i] ^ load_word(p));
    }
    c = static_cast<uint32_t>(folded);
  }
  while (length--) c = (c >> 8) ^ kByteTable[(c ^ *p++) & 0xFF];
  return ~c;
}

}  // namespace upd

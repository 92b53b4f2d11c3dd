// The update image file.
//
// An image is a fixed 2048-byte header (img_header) followed by the data of
// the components it carries. All header integers are unsigned little-endian.
//
// img_header, 2048 bytes:
//   offset  size  field
//        0   560  entries: seven img_entry records of 80 bytes, index 0..6
//      560     8  ai_upfw_val: bit n set = the image supports AI variant n
//      568  1480  reserved, zero
//
// img_entry, 80 bytes:
//   offset  size  field
//        0     4  offset   first byte of the component, from the file start
//        4     4  size     component bytes (padding included)
//        8     4  version  version word
//       12     4  addr     address word (shown only)
//       16     4  flag     flag word (shown only)
//       20     4  date     date word
//       24    52  name     zero-terminated, zero-padded
//       76     4  crc32    CRC-32 of the component's size bytes, from 0
//
// An entry carries its component when both offset and size are non-zero.
// Well-formed images place the components back to back in index order from
// offset 2048 and pad each with 0xFF to a multiple of 2048 bytes (131072 for
// the bootloaders, indices 1 and 5); readers rely on offset and size alone.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace upd {

static_assert(std::endian::native == std::endian::little,
              "the image header is read in place: little-endian hosts only");

enum UpfwIndex : int {
  UPFW_CMD = 0,   // "cmd": embedded update program, extracted by -a
  UPFW_BLD = 1,   // "bld": bootloader
  UPFW_KER = 2,   // "ker": kernel
  UPFW_FS = 3,    // "fs": root filesystem
  UPFW_TOOL = 4,  // "tool": reserved, carries no data
  UPFW_BLD2 = 5,  // "bld2": second bootloader variant
  UPFW_AI = 6,    // "ai": AI partition contents
};

constexpr int kImgEntryCount = 7;
constexpr size_t kImgHeaderSize = 2048;
constexpr size_t kImgEntrySize = 80;
constexpr size_t kImgNameSize = 52;
constexpr uint32_t kImgPageAlign = 2048;         // component padding
constexpr uint32_t kImgBootloaderAlign = 131072;  // bootloader padding

struct img_entry {
  uint32_t offset;
  uint32_t size;
  uint32_t version;
  uint32_t addr;
  uint32_t flag;
  uint32_t date;
  char name[kImgNameSize];
  uint32_t crc32;
};

struct img_header {
  img_entry entries[kImgEntryCount];
  uint64_t ai_upfw_val;
  uint8_t reserved[1480];
};

static_assert(sizeof(img_entry) == kImgEntrySize);
static_assert(offsetof(img_entry, offset) == 0);
static_assert(offsetof(img_entry, size) == 4);
static_assert(offsetof(img_entry, version) == 8);
static_assert(offsetof(img_entry, addr) == 12);
static_assert(offsetof(img_entry, flag) == 16);
static_assert(offsetof(img_entry, date) == 20);
static_assert(offsetof(img_entry, name) == 24);
static_assert(offsetof(img_entry, crc32) == 76);
static_assert(sizeof(img_header) == kImgHeaderSize);
static_assert(offsetof(img_header, ai_upfw_val) == 560);

// True when the entry carries a component (offset and size both non-zero).
inline bool img_entry_has_data(const img_entry& e) { return e.offset != 0 && e.size != 0; }

}  // namespace upd

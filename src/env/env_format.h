// The format of one copy image of the boot environment: its layout and
// sizes, the flag schemes, the default environment, the choice between two
// copies and the walk over the entry list. Constants and pure functions of
// the bytes they are given, shared by the store and its flash access.
//
// On-flash image of one copy (at the copy's offset in its device):
//   offset  size            field
//        0     4            CRC-32 of the data area, little-endian
//        4     1            flag byte (flag scheme below)
//        5     size - 5     data area: entries "name=value\0" in storage
//                           order, ended by an empty entry (two NULs in a
//                           row); the CRC covers the whole data area, the
//                           bytes after the list's end included
//
// Flag schemes, chosen at load from the flash type of both devices:
//   NOR (type 3, both): boolean, 1 = active copy, 0 = obsolete copy;
//   NAND (type 4, both): counter, +1 (mod 256) per write, higher is newer,
//   0 counts as newer than 255.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace upd {

constexpr uint32_t kEnvCopySize = 0x40000;    // bytes of one copy's image
constexpr uint32_t kEnvHeaderSize = 5;        // CRC + flag byte
constexpr uint8_t kEnvFlagActive = 1;
constexpr uint8_t kEnvFlagObsolete = 0;
constexpr uint32_t kEnvDataSize = kEnvCopySize - kEnvHeaderSize;
constexpr size_t kEnvDefaultSize = 180;       // bytes of the default environment

enum class flag_scheme { boolean, counter };

// The default environment: three entries and the closing NULs.
inline constexpr char env_default[kEnvDefaultSize] =
    "bootcmd=bootp; setenv bootargs root=/dev/nfs nfsroot=${serverip}:${rootpath} "
    "ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm\0"
    "bootdelay=5\0"
    "baudrate=115200\0"
    "\0";

// Where the value of `entry` begins when the entry is named `name`, or nullptr.
const char* env_match(const char* name, const char* entry);

}  // namespace upd

namespace upd::env_format {

constexpr size_t kCrcOffset = 0;
constexpr size_t kFlagOffset = 4;
static_assert(kFlagOffset + 1 == kEnvHeaderSize);

void store_le32(uint8_t* p, uint32_t v);
// True when the CRC covers the data area of the copy image.
bool copy_is_valid(const uint8_t* image);
// The copy a load chooses, or -1 when neither is valid.
int choose_copy(flag_scheme scheme, const uint8_t* a, const uint8_t* b);
// The copy a load chooses of two valid copies with these flag bytes.
int choose_by_flags(flag_scheme scheme, uint8_t flag0, uint8_t flag1);

// One pass over the list of the data area. For every entry (start offset,
// length without its NUL) `on_entry` is called; returning true stops the walk
// there. The walk never reads at or past the end of the data area.
struct Walk {
  bool terminated = false;  // the list ended with its empty entry
  bool stopped = false;     // on_entry asked to stop
  uint32_t entry = 0;       // where it stopped
  uint32_t end = 0;         // terminated: offset of the closing empty entry
};

template <typename F>
Walk walk_list(const uint8_t* data, F&& on_entry) {
  Walk w;
  uint32_t pos = 0;
  while (pos < kEnvDataSize) {
    if (data[pos] == 0) {
      w.terminated = true;
      w.end = pos;
      return w;
    }
    const void* nul = std::memchr(data + pos, 0, kEnvDataSize - pos);
    if (nul == nullptr) break;
    const uint32_t len = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - (data + pos));
    if (on_entry(pos, len)) {
      w.stopped = true;
      w.entry = pos;
      return w;
    }
    pos += len + 1;
  }
  std::fprintf(stderr, "## Error: environment not terminated\n");
  return w;
}

}  // namespace upd::env_format

// The boot environment's copy format: the default environment, the CRC
// and flag of a copy, the choice between two copies and the matching of
// an entry's name.
#include "env/env_format.h"

#include <cstring>

#include "common/crc32.h"

namespace upd {
namespace {

constexpr char kDefaultBootcmd[] =
    "bootcmd=bootp; setenv bootargs root=/dev/nfs nfsroot=${serverip}:${rootpath} "
    "ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm";
static_assert(sizeof(kDefaultBootcmd) - 1 == 149);

uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

namespace env_format {

int choose_by_flags(flag_scheme scheme, uint8_t flag0, uint8_t flag1) {
  if (scheme == flag_scheme::boolean) {
    if (flag0 == kEnvFlagActive && flag1 == kEnvFlagObsolete) return 0;
    if (flag0 == kEnvFlagObsolete && flag1 == kEnvFlagActive) return 1;
    if (flag0 == flag1) return 0;
    if (flag0 == 0xFF) return 0;
    if (flag1 == 0xFF) return 1;
    return 0;
  }
  if (flag0 == 255 && flag1 == 0) return 1;
  if (flag1 == 255 && flag0 == 0) return 0;
  return flag1 > flag0 ? 1 : 0;
}

void store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool copy_is_valid(const uint8_t* image) {
  return crc32(0, image + kEnvHeaderSize, kEnvDataSize) == load_le32(image + kCrcOffset);
}

// The copy a load chooses, or -1 when neither is valid.
int choose_copy(flag_scheme scheme, const uint8_t* a, const uint8_t* b) {
  const bool valid0 = copy_is_valid(a), valid1 = copy_is_valid(b);
  if (valid0 && !valid1) return 0;
  if (valid1 && !valid0) return 1;
  if (!valid0 && !valid1) return -1;
  return choose_by_flags(scheme, a[kFlagOffset], b[kFlagOffset]);
}

}  // namespace env_format

// The default environment's literal (env_format.h): its own terminating NUL
// is the last of the two closing NULs.
static_assert(sizeof(kDefaultBootcmd) + sizeof("bootdelay=5") + sizeof("baudrate=115200") + 2 ==
              kEnvDefaultSize);

const char* env_match(const char* name, const char* entry) {
  for (size_t i = 0;; ++i) {
    if (name[i] == entry[i]) {
      if (name[i] == '=') return entry + i + 1;
      if (name[i] == '\0') return nullptr;
      continue;
    }
    if (name[i] == '\0' && entry[i] == '=') return entry + i + 1;
    return nullptr;
  }
}

}  // namespace upd

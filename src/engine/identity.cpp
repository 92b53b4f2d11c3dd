/*
 * Reads, stores and adjusts the product identity text and judges an image's AI flag word against
 * it. get_chipinfo takes the identity from the environment variable "chipinfo"; failing that, it
 * reads kChipinfoLength bytes over the I2C bus and stores them, using kDefaultChipinfo when the
 * read fails. update_ai_chipinfo rewrites the identity's AI code field from its capability
 * character and the marker libraries present, then stores the result. check_ai_upfw runs that
 * rewrite first and then tests the header bit its table assigns to the resulting code. Callers
 * pass a writable identity buffer, since both rewrite it in place.
 */
#include "engine/identity.h"

#include <cstdio>
#include <cstring>

#include "env/env_store.h"
#include "platform/platform.h"

namespace upd {
namespace {

// Bit tested in the capability character's value in both update_ai_chipinfo and check_ai_upfw.
constexpr unsigned kCapabilityPlate = 4;

// Marker libraries: their presence tells which recognition engine is
// installed.
constexpr char kPlateLibA[] = "/opt/app/libs/libkarnet.so";
constexpr char kPlateLibB[] = "/opt/app/libs/libtovrin_arm.so.3.1.4417";
constexpr char kPlateLibC[] = "/opt/app/libs/libselvo_lib.so";
constexpr char kFaceLib[] = "/opt/app/libs/libquenfa.so";

bool exists(Platform& p, const char* path) { return p.exists(path) == 0; }

bool ai_code_is(const char* id, const char* code) { return identity_field_is(id, kIdAiCode, code); }
void set_ai_code(char* id, const char* code) { std::memcpy(id + kIdAiCode.pos, code, kIdAiCode.len); }

// At most the first kChipinfoLength characters, terminated.
void copy_identity(char* dest, const char* text) {
  // strnlen caps the copy, so dest must hold kChipinfoLength + 1 bytes even when text is longer or
  // unterminated within that length.
  const size_t n = strnlen(text, kChipinfoLength);
  std::memcpy(dest, text, n);
  dest[n] = '\0';
}

// The capability character read as a base-62 digit ('0'-'9', 'A'-'Z' from
// 10, 'a'-'z' from 36).
int capability_value(unsigned char c) {
  // Worked values: '7' gives 7, 'C' (0x43) gives 12, 'c' (0x63) gives 38. Characters outside these
  // three ranges are not bounded.
  if (c > 0x60) return c - 61;
  if (c > 0x40) return c - 55;
  return c - 48;
}

struct AiRow {
  const char* code;
  bool needs_capability;
  int bit;
};
// Rows are tried in order, and the first row whose code matches and whose capability need is met
// chooses the bit. An identity with code "00" but no capability matches no row and falls through
// to the bit-4 rule.
constexpr AiRow kAiRows[] = {
    {"00", true, 4}, {"10", false, 0}, {"1A", false, 3}, {"1B", false, 2},
    {"1C", false, 1}, {"1D", false, 7}, {"2A", false, 6},
};

}  // namespace

bool identity_field_is(const char* id, IdentityField f, const char* text) {
  return std::memcmp(id + f.pos, text, f.len) == 0;
}

static int dm2016_open(Platform& p) {
  const int fd = p.open(kI2cBusPath, O_RDWR);
  if (fd < 0) {
    std::printf("Unable to open i2c bus 2!!!\n");
    return fd;
  }
  p.i2c_request(fd, kI2cSlave, kDm2016Address);
  return fd;
}

static int dm2016_read(Platform& p, int fd, unsigned start, unsigned count, uint8_t* dest) {
  if (dest == nullptr) return -1;
  p.i2c_request(fd, kI2cRequest709, 0);
  p.i2c_request(fd, kI2cRequest70A, 0);
  for (unsigned a = start; a < start + count; ++a) {
    uint8_t* byte = dest + (a - start);
    *byte = static_cast<uint8_t>(a & 0xFF);
    const ssize_t r = p.i2c_read_byte(fd, byte);
    // A failed read stops at that byte and returns its negative result; bytes already read stay in
    // dest.
    if (r < 0) {
      std::printf("dm2016 read addr 0x%x error. \n", a);
      return static_cast<int>(r);
    }
  }
  return 0;
}

static void dm2016_close(Platform& p, int fd) { p.close(fd); }

// The steps below are declared for tests in tests/support/identity_steps.h.

int save_chipinfo(BootEnv& env, const char* text) {
  // Success requires the stored value to read back equal, so a set that did not take counts as
  // failure.
  if (text == nullptr) return -1;
  if (hs_setenv(env, "chipinfo", text) != 0) return -1;
  const char* stored = hs_getenv(env, "chipinfo");
  if (stored == nullptr || std::strcmp(stored, text) != 0) return -1;
  return 0;
}

int get_chipinfo(BootEnv& env, char* chipinfo) {
  if (chipinfo == nullptr) return -1;
  if (const char* stored = hs_getenv(env, "chipinfo")) {
    copy_identity(chipinfo, stored);
    return 0;
  }
  // The extra zeroed byte keeps the text terminated even when all kChipinfoLength bytes read are
  // non-NUL.
  uint8_t eeprom[kChipinfoLength + 1] = {};
  Platform& p = env.platform();
  const int fd = dm2016_open(p);
  const int rc = dm2016_read(p, fd, 0, kChipinfoLength, eeprom);
  dm2016_close(p, fd);
  // On a failed read the default identity is used but not stored, and the call still reports
  // success.
  if (rc != 0) {
    copy_identity(chipinfo, kDefaultChipinfo);
    return 0;
  }
  const char* text = reinterpret_cast<const char*>(eeprom);
  // An identity that cannot be kept in the environment is not used: going
  // on with an empty one would pass every variant gate unseen.
  if (save_chipinfo(env, text) != 0) return -1;
  copy_identity(chipinfo, text);
  return 0;
}

int update_ai_chipinfo(BootEnv& env, char* id) {
  // For a digit character this matches capability_value: '5' gives 5, whose bit kCapabilityPlate
  // is set, while '3' does not have it set.
  const int d = static_cast<unsigned char>(id[kIdCapability.pos]) - '0';
  bool changed = false;
  if (d & kCapabilityPlate) {
    if (ai_code_is(id, "20")) {
      set_ai_code(id, "1C");
      changed = true;
    } else if (ai_code_is(id, "30")) {
      set_ai_code(id, "1B");
      changed = true;
    } else if (ai_code_is(id, "00")) {
      Platform& p = env.platform();
      // The first existing library in A, B, C order decides the code. When none exists, the code
      // stays "00" and nothing is stored.
      const char* code = exists(p, kPlateLibA)   ? "1C"
                         : exists(p, kPlateLibB) ? "1B"
                         : exists(p, kPlateLibC) ? "10"
                                                 : nullptr;
      if (code != nullptr) {
        set_ai_code(id, code);
        changed = true;
      }
    }
  } else {
    // Without the capability bit, changed is set whether or not the library exists, so the
    // identity is stored and printed even when unchanged.
    if (exists(env.platform(), kFaceLib)) set_ai_code(id, "2A");
    changed = true;
  }
  if (changed) {
    save_chipinfo(env, id);
    std::printf("====update=chipinfo=%s======\n", id);
  }
  return 0;
}

int check_ai_upfw(BootEnv& env, const img_header* header, char* id) {
  const uint64_t ai_upfw_val = header->ai_upfw_val;
  std::printf("====ai_upfw_val=%lld======\n", static_cast<long long>(ai_upfw_val));
  // The rewrite comes first so that the table lookup sees the updated AI code.
  update_ai_chipinfo(env, id);
  const bool capability =
      (capability_value(static_cast<unsigned char>(id[kIdCapability.pos])) & kCapabilityPlate) != 0;
  for (const AiRow& row : kAiRows) {
    if (!ai_code_is(id, row.code) || (row.needs_capability && !capability)) continue;
    // Example: code "1C" selects bit 1. An ai_upfw_val of 0x2 accepts the image (0), while 0x10
    // refuses it (-1).
    return (ai_upfw_val >> row.bit) & 1 ? 0 : -1;
  }
  // When no row matched, the image is accepted unless bit 4 (0x10) is set.
  return (ai_upfw_val & 0x10) ? -1 : 0;
}

}  // namespace upd

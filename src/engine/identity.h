// Product identity (chipinfo) and the camera's AI variant.
//
// The identity is a 32-character text; characters at fixed positions encode
// the hardware (the IdentityField constants below). It is found in the
// environment variable "chipinfo", else read from the identity EEPROM
// (dm2016 on I2C bus 2) and stored there, else the built-in default stands
// in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "env/boot_env.h"
#include "image/img_format.h"

namespace upd {

constexpr size_t kChipinfoLength = 32;
constexpr size_t kChipinfoBufferSize = 64;  // what the pre-flight provides
constexpr char kDefaultChipinfo[] = "QVD47K6301TB100E0110N00040000000";
static_assert(sizeof(kDefaultChipinfo) - 1 == kChipinfoLength);

// A field of the identity: its first position (counted from 0) and length.
struct IdentityField {
  size_t pos;
  size_t len;
};
// The identity's fields, the only place their positions are written down.
constexpr IdentityField kIdModel{6, 2};       // "61" Torvex, "66" Pellan2
constexpr IdentityField kIdVariant{13, 1};    // '6' castrel V3.1, '7' CastrelV3B (wiper)
constexpr IdentityField kIdLumeno{16, 1};     // 'X' Lumeno (20X)
constexpr IdentityField kIdCapability{19, 1}; // base-62 digit; its bit 2 marks plate recognition
constexpr IdentityField kIdOption{21, 1};     // '8' or '9': fill light or Wiegand (Pellan2)
constexpr IdentityField kIdAiCode{26, 2};     // AI variant code

// Whether field `f` of the identity `id` (at least kChipinfoLength
// characters of buffer) holds `text` (f.len characters).
bool identity_field_is(const char* id, IdentityField f, const char* text);

constexpr char kI2cBusPath[] = "/dev/i2c-2";
constexpr unsigned long kDm2016Address = 0xA0;

// Fills the caller's zeroed buffer (at least kChipinfoLength + 1 bytes).
// 0, or -1 without a buffer or when an identity read from the EEPROM could
// not be stored and read back.
int get_chipinfo(BootEnv& env, char* chipinfo);
// 0 when the image's AI-support bits cover the camera's AI variant, -1 when
// not. Runs update_ai_chipinfo first.
int check_ai_upfw(BootEnv& env, const img_header* header, char* chipinfo);

}  // namespace upd

// Product identity (chipinfo) and the camera's AI variant.
//
// The identity is a 32-character text; single characters at fixed positions
// encode the hardware (positions counted from 0):
//   6,7    model code: "61" Torvex, "66" Pellan2
//   13     variant: '6' castrel V3.1, '7' CastrelV3B (wiper)
//   16     variant: 'X' Lumeno (20X)
//   19     capability character; its bit 2 marks plate recognition
//   21     option: '8' or '9' fill light or Wiegand (Pellan2)
//   26,27  AI variant code
// It is found in the environment variable "chipinfo", else read from the
// identity EEPROM (dm2016 on I2C bus 2) and stored there, else the built-in
// default stands in.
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

constexpr char kI2cBusPath[] = "/dev/i2c-2";
constexpr unsigned long kDm2016Address = 0xA0;

// Fills the caller's zeroed buffer (at least kChipinfoLength + 1 bytes).
// 0, or -1 without a buffer or when an identity read from the EEPROM could
// not be stored and read back.
int get_chipinfo(BootEnv& env, char* chipinfo);
// 0 when the image's AI-support bits cover the camera's AI variant, -1 when
// not. Runs update_ai_chipinfo first.
int check_ai_upfw(BootEnv& env, const img_header* header, char* chipinfo);

// ---- For tests: the steps of the two above, called on their own ---------

// Stores the text as "chipinfo", commits and reads it back; 0 or -1.
int save_chipinfo(BootEnv& env, const char* text);
// Migrates old AI variant codes in place and stores the identity when it
// counts as changed; always 0.
int update_ai_chipinfo(BootEnv& env, char* chipinfo);

}  // namespace upd

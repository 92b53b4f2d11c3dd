// The state a BootEnv keeps of its environment, shared by the store's own
// functions (env_store.cpp) and its flash access (env_flash.cpp).
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "env/boot_env.h"
#include "env/env_format.h"
#include "env/env_store.h"

namespace upd::env_detail {

constexpr int kEnvCopies = 2;
static_assert(std::size(kEnvDevicePaths) == kEnvCopies, "one device per copy");
constexpr size_t kEnvPathSize = 16;
constexpr uint32_t kEnvBlockCount = 1;  // erase blocks reserved per copy
static_assert(kEnvCopySize <= kEnvEraseSize * kEnvBlockCount, "a copy fits its range");

// One copy's place on flash.
struct env_device {
  char path[kEnvPathSize];
  uint32_t offset;       // of the copy within the device
  uint32_t size;         // bytes of the copy's image
  uint32_t erase_size;   // erase block bytes (a power of two)
  uint32_t block_count;  // erase blocks of the copy's range
  uint8_t flash_type;    // MTD type found at load (3 NOR, 4 NAND)
};

// What a BootEnv knows of its environment; a failed load or hs_env_release
// returns it to its initial value.
struct Store {
  env_device devices[kEnvCopies] = {};
  std::unique_ptr<uint8_t[]> image;  // the chosen copy's image (kEnvCopySize bytes)
  uint8_t* read_into = nullptr;  // where env_read_copy puts the copy being read
  flag_scheme scheme = flag_scheme::boolean;
  int current = 0;
  bool loaded = false;
  uint32_t page_size[kEnvCopies] = {};  // NAND page bytes found at load (0: NOR)
  // The data area that both copies hold, valid, on flash; empty when that
  // is not known (a copy invalid or different, a commit failed). A commit of
  // exactly this data would change nothing and is not made.
  std::vector<uint8_t> on_both_copies;
};
// The store's way into a BootEnv (its only friend).
struct StoreAccess {
  static Store& store(BootEnv& env) { return *env.store_; }
  static const Store& store(const BootEnv& env) { return *env.store_; }
  static std::string& load_failure(BootEnv& env) { return env.load_failure_; }
  static bool& commit_dry(BootEnv& env) { return env.commit_dry_; }
  static bool commit_dry(const BootEnv& env) { return env.commit_dry_; }
};
inline Store& state(BootEnv& env) { return StoreAccess::store(env); }
inline const Store& state(const BootEnv& env) { return StoreAccess::store(env); }

inline uint8_t& flag_byte(Store& s) { return s.image[env_format::kFlagOffset]; }

inline const char* err_text() { return std::strerror(errno); }

inline uint64_t round_down(uint64_t v, uint32_t erase_size) { return v & ~uint64_t{erase_size - 1}; }

// Closes `fd` of device `dev`; false after the message when that fails.
bool close_device(const BootEnv& env, int dev, int fd);

// O_RDONLY: reads the current copy into the image being loaded (load only).
// O_RDWR: commits the image to the other copy, then to the current one.
// 0 or -1.
int env_flash_io(BootEnv& env, int mode);

}  // namespace upd::env_detail

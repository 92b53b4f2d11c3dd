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

// A data area as it stands on flash, shared by the copies that hold it: its
// list through the closing empty entry (the bytes after it, which only the
// CRC covers, are not kept), or all kEnvDataSize bytes when the list is not
// terminated.
using EnvData = std::shared_ptr<const std::vector<uint8_t>>;
// The EnvData of a copy image's data area.
EnvData env_data_of(const uint8_t* image);

// What one copy holds on flash.
struct CopyOnFlash {
  EnvData data;      // its data area, valid; null when it holds nothing valid
                     // or nothing known (a write failed once its erase was
                     // asked for; at load, a copy that differed from the
                     // current one)
  uint8_t flag = 0;  // its flag byte on flash
};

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
  // What each copy holds on flash, as the load found it and the commits
  // since wrote it, and the copy the boot loader loads of them (-1: none is
  // valid). The copies are in sync when both hold the same data: a commit
  // of exactly that data is not made.
  CopyOnFlash on_flash[kEnvCopies];
  int in_force_copy = -1;
  // The data area of the environment in force: that copy's (at load without
  // a valid copy, the default environment that stands in).
  EnvData in_force;
  EnvCommitOutcome last_commit;
  // Why the last write of a copy failed, as its message said it without the
  // device ("MTD erase error: Input/output error").
  mutable std::string write_failure;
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
// O_RDWR: commits the image to the other copy, then to the current one, and
// notes what landed (env_note_writes). 0 or -1.
int env_flash_io(BootEnv& env, int mode);

// How the write of one copy ended.
enum class CopyWrite {
  written,       // the new image is on it
  untouched,     // failed before any erase was asked for: it holds what it held
  erase_failed,  // its erase failed: it may hold what it held, or nothing valid
  damaged,       // failed after its erase: it holds nothing valid
};

// What the load found: the copies' images and the one chosen (-1: none
// valid, the default environment stands in).
void env_note_load(BootEnv& env, const uint8_t* a, const uint8_t* b, int chosen);
// After a commit's writes: what each copy holds now (each with its flag
// byte on flash as the writes left it) and which copy the boot loader
// loads, by validity and the flag scheme; a copy whose erase failed is
// taken as holding what it held for that choice (the change counts as in
// force only when the boot loader loads it either way), and as known to
// hold nothing afterwards. Fills last_commit (its `failed` left to the
// caller). When the other copy holds the new image and is the one loaded
// while the current copy could not be rewritten, the other copy becomes
// the current one (with its flag byte): the next commit then rewrites the
// copy that failed first and never erases the only copy that holds the
// environment in force.
void env_note_writes(BootEnv& env, CopyWrite other, uint8_t other_flag, CopyWrite current,
                     uint8_t current_flag);
// Notes a commit that wrote nothing: landing none, or both when the copies
// already held its data.
void env_note_no_write(BootEnv& env, bool failed, EnvLanding landing = EnvLanding::none);
// Prints, after a failed commit whose change is in force all the same, the
// line that says so (env_store.h, env_commit); nothing otherwise.
void env_report_in_force(const BootEnv& env);

}  // namespace upd::env_detail

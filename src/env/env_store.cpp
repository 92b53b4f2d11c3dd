// The boot environment store: loading both copies, lookup, listing, change
// and commit to both copies.
#include "env/env_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "common/crc32.h"
#include "env/env_format.h"
#include "env/env_store_state.h"
#include "platform/platform.h"

namespace upd {

static_assert(kEnvCopySize > kEnvHeaderSize);
static_assert(kEnvDataSize == 262139);
static_assert((kEnvEraseSize & (kEnvEraseSize - 1)) == 0, "erase size is a power of two");
static_assert(kEnvFlagActive != kEnvFlagObsolete);

using env_detail::env_device;
using env_detail::env_flash_io;
using env_detail::err_text;
using env_detail::state;
using env_detail::StoreAccess;
using env_detail::kEnvBlockCount;
using env_detail::kEnvCopies;
using env_detail::Store;
using env_format::choose_copy;
using env_format::copy_is_valid;
using env_format::kCrcOffset;
using env_format::store_le32;
using env_format::Walk;
using env_format::walk_list;

namespace {

constexpr size_t kLoadFailureSize = 96;  // at most this many bytes, NUL included

// Notes why the load failed (kept apart from the store, which a failed load
// resets).
__attribute__((format(printf, 2, 3))) void note_load_failure(BootEnv& env, const char* format,
                                                              ...) {
  char text[kLoadFailureSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  StoreAccess::load_failure(env) = text;
}

uint8_t* data_area(Store& s) { return s.image.get() + kEnvHeaderSize; }
const uint8_t* data_area(const Store& s) { return s.image.get() + kEnvHeaderSize; }

// A zero-filled copy image; nullptr after the message when memory is short.
std::unique_ptr<uint8_t[]> alloc_image(uint32_t size) {
  try {
    return std::make_unique<uint8_t[]>(size);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "Not enough memory for environment (%ld bytes)\n", static_cast<long>(size));
    return nullptr;
  }
}

}  // namespace

// ---- Configuration and load -------------------------------------------

static int env_config(BootEnv& env) {
  Store& s = state(env);
  for (int i = 0; i < kEnvCopies; ++i) {
    env_device& d = s.devices[i];
    std::snprintf(d.path, sizeof d.path, "%s", kEnvDevicePaths[i]);
    d.offset = 0;
    d.size = kEnvCopySize;
    d.erase_size = kEnvEraseSize;
    d.block_count = kEnvBlockCount;
  }
  for (int i = 0; i < kEnvCopies; ++i) {
    if (env.platform().exists(s.devices[i].path) != 0) {
      const char* why = err_text();
      std::fprintf(stderr, "Cannot access MTD device %s: %s\n", s.devices[i].path, why);
      note_load_failure(env, "cannot access %s: %s", s.devices[i].path, why);
      return -1;
    }
  }
  return 0;
}

bool env_loaded(const BootEnv& env) { return state(env).loaded; }
uint32_t env_data_size(const BootEnv& env) {
  const Store& s = state(env);
  return s.loaded ? s.devices[s.current].size - kEnvHeaderSize : kEnvDataSize;
}

namespace {

// Reads copy `i` into a new zero-filled buffer; nullptr after the messages
// (the load's failure noted) when that fails.
std::unique_ptr<uint8_t[]> read_copy(BootEnv& env, int i) {
  Store& s = state(env);
  std::unique_ptr<uint8_t[]> buf = alloc_image(s.devices[i].size);
  if (buf == nullptr) {
    note_load_failure(env, "not enough memory");
    return nullptr;
  }
  s.current = i;
  s.read_into = buf.get();
  const int rc = env_flash_io(env, O_RDONLY);
  s.read_into = nullptr;
  if (rc != 0) {
    note_load_failure(env, "the copy on %s cannot be read", kEnvDevicePaths[i]);
    return nullptr;
  }
  return buf;
}

// The flag scheme of the flash types found at load; false after the message
// when the two copies are of different types.
bool choose_scheme(BootEnv& env) {
  Store& s = state(env);
  const uint8_t t0 = s.devices[0].flash_type;
  const uint8_t t1 = s.devices[1].flash_type;
  if (t0 == kMtdNorFlash && t1 == kMtdNorFlash) {
    s.scheme = flag_scheme::boolean;
  } else if (t0 == kMtdNandFlash && t1 == kMtdNandFlash) {
    s.scheme = flag_scheme::counter;
  } else {
    std::fprintf(stderr, "Incompatible flash types!\n");
    return false;
  }
  return true;
}

// Releases what a failed load holds and notes why it failed.
int load_failed(BootEnv& env, std::string why) {
  hs_env_release(env);
  StoreAccess::load_failure(env) = std::move(why);
  return -1;
}

}  // namespace

int hs_env_load(BootEnv& env) {
  hs_env_release(env);
  if (env_config(env) != 0) return -1;
  std::unique_ptr<uint8_t[]> a = read_copy(env, 0);
  if (a == nullptr) return load_failed(env, env.load_failure());
  std::unique_ptr<uint8_t[]> b = read_copy(env, 1);
  if (b == nullptr) return load_failed(env, env.load_failure());
  if (!choose_scheme(env)) {
    return load_failed(env, std::string(kEnvDevicePaths[0]) + " and " + kEnvDevicePaths[1] +
                                " are of different flash types");
  }
  Store& s = state(env);
  const int valid = choose_copy(s.scheme, a.get(), b.get());
  env_detail::env_note_load(env, a.get(), b.get(), valid);
  const int chosen = valid < 0 ? 0 : valid;
  if (valid < 0) {
    std::fprintf(stderr, "Warning: Bad CRC, using default environment\n");
    std::memcpy(a.get() + kEnvHeaderSize, env_default, kEnvDefaultSize);
  }
  s.image = chosen == 1 ? std::move(b) : std::move(a);
  s.current = chosen;
  s.loaded = true;
  if (valid < 0) s.in_force = env_detail::env_data_of(s.image.get());
  return 0;
}

int hs_env_release(BootEnv& env) {
  state(env) = Store{};
  StoreAccess::load_failure(env).clear();
  return 0;
}

void env_report_not_loaded(const BootEnv& env) {
  if (state(env).loaded || env.load_failure().empty()) return;
  const int saved_errno = errno;  // callers report through the system error printer next
  std::fprintf(stderr, "Boot environment not loaded: %s\n", env.load_failure().c_str());
  errno = saved_errno;
}

// ---- Lookup and listing -----------------------------------------------

const char* hs_getenv(const BootEnv& env, const char* name) {
  const Store& s = state(env);
  if (!s.loaded || name == nullptr) return nullptr;
  const char* data = reinterpret_cast<const char*>(data_area(s));
  const char* value = nullptr;
  walk_list(data_area(s), [&](uint32_t pos, uint32_t) {
    value = env_match(name, data + pos);
    return value != nullptr;
  });
  return value;
}

int hs_env_entries(const BootEnv& env, std::vector<std::string>* entries) {
  const Store& s = state(env);
  if (!s.loaded) return -1;
  const uint8_t* data = data_area(s);
  const Walk w = walk_list(data, [&](uint32_t pos, uint32_t len) {
    entries->emplace_back(reinterpret_cast<const char*>(data + pos), len);
    return false;
  });
  return w.terminated ? 0 : -1;
}

int hs_printenv(const BootEnv& env) {
  std::vector<std::string> entries;
  const int rc = hs_env_entries(env, &entries);
  for (const std::string& e : entries) {
    std::fwrite(e.data(), 1, e.size(), stdout);
    std::fputc('\n', stdout);
  }
  return rc;
}

// ---- Change and commit --------------------------------------------------

namespace {

// The first entry named `name` and the list's end, found by one walk over the
// whole list. False (errno EINVAL) when the list is not terminated.
struct Found {
  bool found = false;
  uint32_t at = 0;
  uint32_t len = 0;  // with its NUL
  uint32_t end = 0;  // the closing empty entry
};
bool find_entry(const uint8_t* data, const char* name, Found* f) {
  const char* text = reinterpret_cast<const char*>(data);
  const Walk w = walk_list(data, [&](uint32_t pos, uint32_t len) {
    if (!f->found && env_match(name, text + pos) != nullptr) {
      f->found = true;
      f->at = pos;
      f->len = len + 1;
    }
    return false;
  });
  f->end = w.end;
  if (!w.terminated) errno = EINVAL;
  return w.terminated;
}

// Takes the found entry out: the entries behind it and the closing empty
// entry move down, so that the list ends with two NULs where it now ends;
// the bytes after the new end keep their content.
void take_out(uint8_t* data, const Found& f) {
  std::memmove(data + f.at, data + f.at + f.len, f.end + 1 - (f.at + f.len));
  if (f.at + f.len == f.end) data[f.at + 1] = 0;
}

}  // namespace

int env_put(BootEnv& env, const char* name, const char* value) {
  Store& s = state(env);
  if (!s.loaded || name == nullptr || value == nullptr) return -1;
  uint8_t* data = data_area(s);
  // The whole list is walked first: the old entry and the list's end are
  // both needed before anything is changed.
  Found f;
  if (!find_entry(data, name, &f)) return -1;
  // The place of the new entry once the old one is gone, and the room there.
  const uint32_t place = f.found ? f.end - f.len : f.end;
  const size_t name_len = std::strlen(name);
  const size_t value_len = std::strlen(value);
  const uint64_t needed = uint64_t{name_len} + value_len + 3;
  if (needed > kEnvDataSize - place) {
    // Nothing is removed: the old definition stays in memory and on flash.
    std::fprintf(stderr, "Error: environment overflow, \"%s\" not changed\n", name);
    return -1;
  }
  if (f.found) take_out(data, f);
  uint8_t* p = data + place;
  std::memcpy(p, name, name_len);
  p[name_len] = '=';
  std::memcpy(p + name_len + 1, value, value_len);
  p[name_len + 1 + value_len] = 0;
  p[name_len + 2 + value_len] = 0;
  return 0;
}

int env_remove(BootEnv& env, const char* name) {
  Store& s = state(env);
  if (!s.loaded || name == nullptr) return -1;
  uint8_t* data = data_area(s);
  Found f;
  if (!find_entry(data, name, &f)) return -1;
  if (f.found) take_out(data, f);
  return 0;
}

bool env_copies_in_sync(const BootEnv& env) {
  const Store& s = state(env);
  return s.loaded && s.on_flash[0].data != nullptr && s.on_flash[0].data == s.on_flash[1].data;
}

namespace {

// The entries of a data area in name order, or false when the list is not
// terminated or a name occurs twice (then only the bytes can tell).
bool sorted_entries(const uint8_t* data, std::vector<std::string_view>* entries) {
  entries->clear();
  const Walk w = walk_list(data, [&](uint32_t pos, uint32_t len) {
    entries->emplace_back(reinterpret_cast<const char*>(data + pos), len);
    return false;
  });
  if (!w.terminated) return false;
  std::sort(entries->begin(), entries->end());
  const auto name = [](std::string_view e) { return e.substr(0, e.find('=')); };
  for (size_t i = 1; i < entries->size(); ++i) {
    if (name((*entries)[i - 1]) == name((*entries)[i])) return false;
  }
  return true;
}

// True when a data area on flash (its list, env_detail::EnvData) and one in
// memory define the same variables with the same values, in whatever order:
// setting a variable to the value it has moves its entry to the end of the
// list, which changes the bytes but nothing the boot loader reads.
bool same_definitions(const std::vector<uint8_t>& flashed, const uint8_t* data) {
  if (std::memcmp(flashed.data(), data, flashed.size()) == 0) return true;
  std::vector<std::string_view> ea, eb;
  return sorted_entries(flashed.data(), &ea) && sorted_entries(data, &eb) && ea == eb;
}

// A commit refused before anything was written: -1.
int refused(BootEnv& env) {
  env_detail::env_note_no_write(env, true);
  return -1;
}

}  // namespace

int env_commit(BootEnv& env) {
  Store& s = state(env);
  if (!s.loaded) return refused(env);
  store_le32(s.image.get() + kCrcOffset, crc32(0, data_area(s), kEnvDataSize));
  // Nothing to store: both copies are valid and already define exactly
  // this. The memory keeps its order; a later commit stores it as it is.
  if (env_copies_in_sync(env) && same_definitions(*s.on_flash[0].data, data_area(s))) {
    env_detail::env_note_no_write(env, false, EnvLanding::both);
    return 0;
  }
  // A copy is erased only when the commit can be completed on both: a
  // device, geometry or first block that cannot take it refuses the commit
  // before anything is erased (the check prints why).
  if (env_commit_check(env) != 0) return refused(env);
  if (StoreAccess::commit_dry(env)) {
    env_detail::env_note_no_write(env, false);
    return 0;
  }
  const int rc = env_flash_io(env, O_RDWR);
  s.last_commit.failed = rc != 0;
  if (rc != 0) {
    std::fprintf(stderr, "Error: can't write fw_env to flash\n");
    env_detail::env_report_in_force(env);
    return -1;
  }
  return 0;
}

void env_set_commit_dry(BootEnv& env, bool dry) { StoreAccess::commit_dry(env) = dry; }

int hs_setenv(BootEnv& env, const char* name, const char* value) {
  if (env_put(env, name, value) != 0) return refused(env);
  return env_commit(env);
}

int env_apply_changes(BootEnv& env, const EnvChanges& changes) {
  std::vector<uint8_t> saved;
  if (!env_image_save(env, &saved)) return -1;
  for (const EnvChange& c : changes) {
    const int r = c.remove ? env_remove(env, c.name.c_str())
                           : env_put(env, c.name.c_str(), c.value.c_str());
    if (r != 0) {
      env_image_restore(env, saved);
      return -1;
    }
  }
  return 0;
}

int env_commit_changes(BootEnv& env, const EnvChanges& changes) {
  if (env_apply_changes(env, changes) != 0) return refused(env);
  return env_commit(env);
}

int env_commits_fit(BootEnv& env, const std::vector<EnvChanges>& commits) {
  std::vector<uint8_t> saved;
  if (!env_image_save(env, &saved)) return -1;
  int failed = -1;
  for (size_t i = 0; i < commits.size() && failed < 0; ++i) {
    if (env_apply_changes(env, commits[i]) != 0) failed = static_cast<int>(i);
  }
  env_image_restore(env, saved);
  return failed;
}

bool env_image_save(const BootEnv& env, std::vector<uint8_t>* saved) {
  const Store& s = state(env);
  if (!s.loaded) return false;
  saved->assign(s.image.get(), s.image.get() + s.devices[s.current].size);
  return true;
}

void env_image_restore(BootEnv& env, const std::vector<uint8_t>& saved) {
  Store& s = state(env);
  if (s.loaded && saved.size() == s.devices[s.current].size) {
    std::memcpy(s.image.get(), saved.data(), saved.size());
  }
}

void env_data_restore(BootEnv& env, const std::vector<uint8_t>& saved) {
  Store& s = state(env);
  if (s.loaded && saved.size() == s.devices[s.current].size) {
    std::memcpy(data_area(s), saved.data() + kEnvHeaderSize, saved.size() - kEnvHeaderSize);
  }
}

}  // namespace upd

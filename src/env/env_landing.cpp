// What the boot environment's copies hold on flash, as the load found them
// and the commits since wrote them: the environment in force (the copy the
// boot loader loads) and where a commit's image landed.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "env/env_format.h"
#include "env/env_store.h"
#include "env/env_store_state.h"

namespace upd {

using env_detail::CopyOnFlash;
using env_detail::CopyWrite;
using env_detail::EnvData;
using env_detail::kEnvCopies;
using env_detail::state;
using env_detail::Store;
using env_format::choose_by_flags;
using env_format::kFlagOffset;
using env_format::walk_list;

namespace {

// The copy the boot loader loads of two copies: by validity, then by the
// flag scheme; -1 when neither holds anything valid.
int loaded_copy(flag_scheme scheme, const CopyOnFlash (&copies)[kEnvCopies]) {
  const bool valid0 = copies[0].data != nullptr;
  const bool valid1 = copies[1].data != nullptr;
  if (valid0 && valid1) return choose_by_flags(scheme, copies[0].flag, copies[1].flag);
  if (valid0 != valid1) return valid0 ? 0 : 1;
  return -1;
}

// Appends the entries of a data area; false when its list is not terminated.
bool entries_of(const std::vector<uint8_t>& data, std::vector<std::string>* entries) {
  return walk_list(data.data(), [&](uint32_t pos, uint32_t len) {
           entries->emplace_back(reinterpret_cast<const char*>(data.data() + pos), len);
           return false;
         }).terminated;
}

}  // namespace

EnvData env_detail::env_data_of(const uint8_t* image) {
  const uint8_t* data = image + kEnvHeaderSize;
  // The list's end as walk_list finds it, without its complaint.
  uint32_t size = kEnvDataSize;
  for (uint32_t pos = 0; pos < kEnvDataSize;) {
    if (data[pos] == 0) {
      size = pos + 1;
      break;
    }
    const void* nul = std::memchr(data + pos, 0, kEnvDataSize - pos);
    if (nul == nullptr) break;
    pos = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - data) + 1;
  }
  return std::make_shared<const std::vector<uint8_t>>(data, data + size);
}

void env_detail::env_note_load(BootEnv& env, const uint8_t* a, const uint8_t* b, int chosen) {
  Store& s = state(env);
  const uint8_t* images[kEnvCopies] = {a, b};
  for (int i = 0; i < kEnvCopies; ++i) s.on_flash[i] = CopyOnFlash{nullptr, images[i][kFlagOffset]};
  if (chosen >= 0) {
    s.on_flash[chosen].data = env_detail::env_data_of(images[chosen]);
    const uint8_t* other = images[1 - chosen];
    if (env_format::copy_is_valid(other) &&
        std::memcmp(other + kEnvHeaderSize, images[chosen] + kEnvHeaderSize, kEnvDataSize) == 0) {
      s.on_flash[1 - chosen].data = s.on_flash[chosen].data;
    }
  }
  s.in_force_copy = chosen;
  s.in_force = chosen >= 0 ? s.on_flash[chosen].data : nullptr;  // the loader sets the default
}

void env_detail::env_note_writes(BootEnv& env, CopyWrite other_end, uint8_t other_flag,
                                 CopyWrite current_end, uint8_t current_flag) {
  Store& s = state(env);
  const int cur = s.current;
  const int other = 1 - cur;
  const EnvData fresh =
      other_end == CopyWrite::written ? env_detail::env_data_of(s.image.get()) : nullptr;
  // What the boot loader goes by: a copy whose erase failed may still hold
  // what it held.
  CopyOnFlash as_loaded[kEnvCopies] = {s.on_flash[0], s.on_flash[1]};
  const auto note = [&](int i, CopyWrite end, uint8_t flag) {
    const EnvData held = s.on_flash[i].data;
    if (end == CopyWrite::written) s.on_flash[i].data = fresh;
    if (end == CopyWrite::damaged || end == CopyWrite::erase_failed) s.on_flash[i].data = nullptr;
    s.on_flash[i].flag = flag;
    as_loaded[i] = CopyOnFlash{end == CopyWrite::erase_failed ? held : s.on_flash[i].data, flag};
  };
  note(other, other_end, other_flag);
  note(cur, current_end, current_flag);

  EnvCommitOutcome& o = s.last_commit;
  o = EnvCommitOutcome{};
  const int loaded = loaded_copy(s.scheme, as_loaded);
  if (loaded < 0) {
    s.in_force_copy = -1;  // no valid copy: the boot loader's own environment
    return;
  }
  s.in_force_copy = loaded;
  s.in_force = as_loaded[loaded].data;
  if (fresh == nullptr || s.in_force != fresh) return;  // landing none
  if (s.on_flash[1 - loaded].data == fresh) {
    o.landing = EnvLanding::both;
    return;
  }
  o.landing = EnvLanding::one;
  o.holder = s.devices[loaded].path;
  o.unwritten = s.devices[1 - loaded].path;
  o.why = s.write_failure;
  if (loaded != cur) {
    s.current = loaded;
    env_detail::flag_byte(s) = s.on_flash[loaded].flag;
  }
}

void env_detail::env_note_no_write(BootEnv& env, bool failed, EnvLanding landing) {
  EnvCommitOutcome& o = state(env).last_commit;
  o = EnvCommitOutcome{};
  o.failed = failed;
  o.landing = landing;
}

void env_detail::env_report_in_force(const BootEnv& env) {
  const EnvCommitOutcome& o = state(env).last_commit;
  if (!o.in_force_anyway()) return;
  if (o.landing == EnvLanding::both) {
    std::fprintf(stderr, "Error: the change is in force: %s and %s hold it\n",
                 state(env).devices[0].path, state(env).devices[1].path);
    return;
  }
  std::fprintf(stderr,
               "Error: the change is in force: %s holds it, but %s could not be rewritten (%s)\n",
               o.holder.c_str(), o.unwritten.c_str(), o.why.c_str());
}

const EnvCommitOutcome& env_last_commit(const BootEnv& env) { return state(env).last_commit; }

int env_in_force_entries(const BootEnv& env, std::vector<std::string>* entries) {
  const Store& s = state(env);
  if (!s.loaded || s.in_force == nullptr) return -1;
  return entries_of(*s.in_force, entries) ? 0 : -1;
}

const char* env_sole_copy(const BootEnv& env, std::vector<std::string>* other,
                          bool* other_valid) {
  const Store& s = state(env);
  *other_valid = false;
  if (!s.loaded || s.in_force_copy < 0) return nullptr;
  const EnvData& rest = s.on_flash[1 - s.in_force_copy].data;
  if (rest == s.in_force) return nullptr;
  if (rest != nullptr) *other_valid = entries_of(*rest, other);
  return s.devices[s.in_force_copy].path;
}

}  // namespace upd

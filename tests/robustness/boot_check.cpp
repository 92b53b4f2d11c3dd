#include "robustness/boot_check.h"

#include <cstring>

#include "common/crc32.h"
#include "env/fw_records.h"
#include "platform/sim/boot_loader_env.h"

namespace upd::test {
namespace {

// The digit right after the first `marker` in `text`, or 0.
char digit_after(const std::string& text, const char* marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos || at + std::strlen(marker) >= text.size()) return 0;
  return text[at + std::strlen(marker)];
}

uint8_t flash_type(const SimCamera& cam, const char* part) {
  const PartitionSpec* p = cam.config().part(part);
  return p != nullptr ? p->type : 0;
}

}  // namespace

std::string BootVerdict::get(const std::string& name) const {
  return bootenv::value_of(entries, name).value_or("<unset>");
}

uint32_t partition_crc(const SimCamera& cam, const std::string& part, uint32_t size) {
  const std::string bytes = cam.device_bytes(part, 0, size);
  return crc32(0, bytes.data(), bytes.size());
}

BootVerdict boot_camera(const SimCamera& cam, const KnownContents& known) {
  BootVerdict v;
  const bootenv::Copy env1 = bootenv::read_copy(cam.device_bytes("env1", 0, bootenv::kCopyBytes));
  const bootenv::Copy env2 = bootenv::read_copy(cam.device_bytes("env2", 0, bootenv::kCopyBytes));
  const int choice = bootenv::choose(env1, flash_type(cam, "env1"), env2, flash_type(cam, "env2"));
  if (choice < 0) {
    v.why = "no valid environment copy (choice " + std::to_string(choice) + ")";
    return v;
  }
  v.entries = bootenv::booted_entries(env1, env2, choice);
  const std::optional<std::string> bootargs = bootenv::value_of(v.entries, "bootargs");
  const std::optional<std::string> bootcmd = bootenv::value_of(v.entries, "bootcmd");
  if (!bootargs || !bootcmd) {
    v.why = "bootargs or bootcmd missing";
    return v;
  }
  v.bootargs = *bootargs;
  v.bootcmd = *bootcmd;
  const char fs = digit_after(v.bootargs, "=fs");
  const char ker = digit_after(v.bootcmd, "ker");
  if (fs != ker || (fs != '1' && fs != '2')) {
    v.why = std::string("boot strings disagree: =fs") + fs + " ker" + ker;
    return v;
  }
  v.slot = fs - '0';
  for (const std::string& part : {std::string("ker") + fs, std::string("fs") + fs}) {
    const std::optional<std::string> found = bootenv::value_of(v.entries, part);
    if (!found) {
      v.why = "no record for " + part;
      return v;
    }
    const std::string& text = *found;
    part_info record;
    fw_record_parse(text.c_str(), &record);
    bool whole = false;
    const auto it = known.find(part);
    if (it != known.end()) {
      for (const KnownContent& k : it->second) {
        whole = whole || (k.version == record.version && k.size == record.size &&
                          partition_crc(cam, part, record.size) == k.crc);
      }
    }
    if (!whole) {
      v.why = part + " is not whole for its record \"" + text + "\"";
      return v;
    }
  }
  v.bootable = true;
  return v;
}

}  // namespace upd::test

#include "robustness/boot_check.h"

#include <cstring>

#include "common/crc32.h"
#include "env/env_store.h"
#include "env/fw_records.h"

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
  for (const std::string& e : entries) {
    if (e.compare(0, name.size() + 1, name + "=") == 0) return e.substr(name.size() + 1);
  }
  return "<unset>";
}

uint32_t partition_crc(const SimCamera& cam, const std::string& part, uint32_t size) {
  const std::string bytes = cam.device_bytes(part, 0, size);
  return crc32(0, bytes.data(), bytes.size());
}

BootVerdict boot_camera(const SimCamera& cam, const KnownContents& known) {
  BootVerdict v;
  const std::string env1 = cam.device_bytes("env1", 0, kEnvCopySize);
  const std::string env2 = cam.device_bytes("env2", 0, kEnvCopySize);
  const auto* image1 = reinterpret_cast<const uint8_t*>(env1.data());
  const auto* image2 = reinterpret_cast<const uint8_t*>(env2.data());
  const int choice =
      env_boot_choice(image1, flash_type(cam, "env1"), image2, flash_type(cam, "env2"));
  if (choice < 0) {
    v.why = "no valid environment copy (choice " + std::to_string(choice) + ")";
    return v;
  }
  const uint8_t* image = choice == 0 ? image1 : image2;
  const std::string& chosen = choice == 0 ? env1 : env2;
  for (size_t pos = kEnvHeaderSize; pos < chosen.size() && chosen[pos] != '\0';) {
    const size_t nul = chosen.find('\0', pos);
    if (nul == std::string::npos) break;
    v.entries.push_back(chosen.substr(pos, nul - pos));
    pos = nul + 1;
  }
  if (!env_image_lookup(image, "bootargs", &v.bootargs) ||
      !env_image_lookup(image, "bootcmd", &v.bootcmd)) {
    v.why = "bootargs or bootcmd missing";
    return v;
  }
  const char fs = digit_after(v.bootargs, "=fs");
  const char ker = digit_after(v.bootcmd, "ker");
  if (fs != ker || (fs != '1' && fs != '2')) {
    v.why = std::string("boot strings disagree: =fs") + fs + " ker" + ker;
    return v;
  }
  v.slot = fs - '0';
  for (const std::string& part : {std::string("ker") + fs, std::string("fs") + fs}) {
    std::string text;
    if (!env_image_lookup(image, part.c_str(), &text)) {
      v.why = "no record for " + part;
      return v;
    }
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

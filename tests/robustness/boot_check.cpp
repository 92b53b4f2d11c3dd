/*
 * Decides whether a virtual camera would boot, reading its flash the way the boot loader does.
 * boot_camera reads both environment copies, lets the boot loader's own rules choose one, and
 * takes that copy's entries. It then finds the slot digit in "bootargs" and in "bootcmd" with two
 * patterns. It refuses the slot when the digits disagree, when "slot_incomplete" marks it, or when
 * slot_whole finds its kernel or root filesystem not matching a known content. Each refusal stops
 * at the first failed check and leaves its reason in `why`.
 */
#include "robustness/boot_check.h"

#include <cstring>
#include <regex>

#include "common/crc32.h"
#include "env/fw_records.h"
#include "platform/sim/boot_loader_env.h"

namespace upd::test {
namespace {

// The slot digit of the first match of `pattern` (its first group) in
// `text`, or 0.
char slot_digit(const std::string& text, const std::regex& pattern) {
  // Group 1 is a single [12], so the result is '1', '2' or 0 when nothing matches.
  std::smatch m;
  if (!std::regex_search(text, m, pattern)) return 0;
  return m.str(1)[0];
}

// The kernel slot: "ker1" or "ker2" as a word of its own; the root
// filesystem slot: "=fs1" or "=fs2" not followed by a word character.
const std::regex kKernelWord("(?:^|[^A-Za-z0-9_])ker([12])(?![A-Za-z0-9_])");
// Without a leading boundary any "=fs1" counts, but the lookahead rejects "=fs12" or "=fs1x";
// "bootm ker2" gives '2', while "myker2" matches nothing.
const std::regex kRootfsWord("=fs([12])(?![A-Za-z0-9_])");

uint8_t flash_type(const SimCamera& cam, const char* part) {
  const PartitionSpec* p = cam.config().part(part);
  // A partition missing from the configuration gives type 0.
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

bool slot_whole(const SimCamera& cam, const std::vector<std::string>& entries, int slot,
                const KnownContents& known, std::string* why) {
  const std::string digit = std::to_string(slot);
  // Checks "ker<slot>" then "fs<slot>"; the first one that fails ends the check.
  for (const std::string& part : {"ker" + digit, "fs" + digit}) {
    const std::optional<std::string> found = bootenv::value_of(entries, part);
    if (!found) {
      *why = "no record for " + part;
      return false;
    }
    const std::string& text = *found;
    part_info record;
    fw_record_parse(text.c_str(), &record);
    bool whole = false;
    const auto it = known.find(part);
    if (it != known.end()) {
      for (const KnownContent& k : it->second) {
        // The CRC covers only the record's size bytes, and one matching known content is enough; a
        // partition with no known list is never whole.
        whole = whole || (k.version == record.version && k.size == record.size &&
                          partition_crc(cam, part, record.size) == k.crc);
      }
    }
    if (!whole) {
      *why = part + " is not whole for its record \"" + text + "\"";
      return false;
    }
  }
  return true;
}

bool BootVerdict::marked_incomplete(int slot) const {
  const std::optional<std::string> marks = bootenv::value_of(entries, "slot_incomplete");
  // Looks for the digit anywhere in the value, so "12" marks both slots.
  return marks && marks->find(static_cast<char>('0' + slot)) != std::string::npos;
}

BootVerdict boot_camera(const SimCamera& cam, const KnownContents& known) {
  BootVerdict v;
  const bootenv::Copy env1 = bootenv::read_copy(cam.device_bytes("env1", 0, bootenv::kCopyBytes));
  const bootenv::Copy env2 = bootenv::read_copy(cam.device_bytes("env2", 0, bootenv::kCopyBytes));
  const int choice = bootenv::choose(env1, flash_type(cam, "env1"), env2, flash_type(cam, "env2"));
  // A negative choice means the boot loader takes neither copy.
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
  const char fs = slot_digit(v.bootargs, kRootfsWord);
  const char ker = slot_digit(v.bootcmd, kKernelWord);
  // A missing match gives digit 0, which fails here; "=fs2" with "ker1" disagrees.
  if (fs != ker || (fs != '1' && fs != '2')) {
    v.why = std::string("boot strings disagree: =fs") + fs + " ker" + ker;
    return v;
  }
  v.slot = fs - '0';
  if (v.marked_incomplete(v.slot)) {
    v.why = std::string("the boot strings name slot ") + fs + ", which is marked incomplete";
    return v;
  }
  if (!slot_whole(cam, v.entries, v.slot, known, &v.why)) return v;
  // Reached only after every check passed, so `why` stays empty.
  v.bootable = true;
  return v;
}

}  // namespace upd::test

/*
 * Switches the camera to boot slot 1 or 2. switch_system runs its refusals first (bad index, slot
 * marked incomplete, kernel erased or unreadable), each printing one line and returning -1 before
 * anything is written. Only then does set_boot_slot rewrite and commit the boot strings, and only
 * after a successful commit does reboot_into_slot run.
 */
#include "commands/switch_system.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/slot_kernel.h"
#include "engine/system_facts.h"
#include "env/boot_slot.h"
#include "env/env_store.h"
#include "env/fw_records.h"
#include "env/slot_mark.h"
#include "env/trial_boot.h"
#include "platform/platform.h"

namespace upd {
namespace {

// Boot arguments used when the stored ones name no root filesystem
// partition (for example a root filesystem over NFS).
constexpr char kDefaultBootargs[] =
    "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs "
    "init=/linuxrc";
// The zero-filled tail of this buffer is copied along with the text, so everything past the
// defaults in table.bootargs is cleared.
constexpr size_t kDefaultBootargsBuffer = 128;
// 94 characters plus the terminator fit in the 128-byte buffer.
static_assert(sizeof(kDefaultBootargs) - 1 == 94);

// Three seconds, in microseconds.
constexpr uint64_t kRebootDelayUs = 3'000'000;

// Rewrites and commits both boot strings for `slot`; 0, -1 or the commit's
// failure.
int set_boot_slot(BootEnv& env, unsigned slot) {
  part_table table;
  flprog_get_part_table(env, &table);
  // The strings as loaded are kept for trial_switch_puts, because the rewrite below changes table
  // in place.
  const part_table before = table;

  SlotDigits digits = find_slot_digits(&table);
  if (digits.kernel == nullptr) {
    env_report_not_loaded(env);
    std::fprintf(stderr, "Can't find kernel partition!\n");
    return -1;
  }
  if (digits.rootfs == nullptr && table.bootargs[0] == '\0') {
    // Stored boot arguments too long for the table's field load as empty;
    // the defaults would silently drop all of them (mtdparts= too).
    const char* stored = hs_getenv(env, "bootargs");
    if (stored != nullptr && std::strlen(stored) >= sizeof table.bootargs) {
      std::fprintf(stderr,
                   "Error: the stored bootargs are too long to switch (%zu characters, at most "
                   "%zu); nothing changed\n",
                   std::strlen(stored), sizeof table.bootargs - 1);
      return -1;
    }
  }
  // If the stored bootargs name no fs partition, the defaults are installed and their digit is
  // found, so set_slot_digits below always has a rootfs digit to rewrite.
  if (digits.rootfs == nullptr) {
    char defaults[kDefaultBootargsBuffer] = {};
    std::memcpy(defaults, kDefaultBootargs, sizeof kDefaultBootargs);
    std::memcpy(table.bootargs, defaults, sizeof defaults);
    digits.rootfs = rootfs_slot_digit(table.bootargs, sizeof table.bootargs);
  }
  set_slot_digits(digits, static_cast<int>(slot));

  const int to = static_cast<int>(slot);
  // The slot digits and the trial-boot variables go into a single commit.
  return commit_boot_slot(env, table, to,
                          trial_switch_puts(env, to, before.bootargs, before.bootcmd));
}

}  // namespace

int switch_system(BootEnv& env, unsigned slot) {
  if (slot != 1 && slot != 2) {
    std::fprintf(stderr, "Unknown fs index, please choose 1 or 2\n");
    return -1;
  }
  if (slot_marked_incomplete(env, static_cast<int>(slot))) {
    std::fprintf(stderr,
                 "Error: slot %u (ker%u/fs%u) is incomplete: an update stopped while writing it "
                 "and must install it first; nothing changed\n",
                 slot, slot, slot);
    return -1;
  }
  if (refused_for_kernel(env.platform(), slot)) return -1;
  const int rc = set_boot_slot(env, slot);
  if (rc != 0) return rc;
  return reboot_into_slot(env.platform(), slot);
}

bool refused_for_kernel(Platform& p, unsigned slot) {
  // The running slot is never read: it already booted from its kernel, so switching to it always
  // passes this check.
  if (get_active_slot(p, /*quiet=*/true) == static_cast<int>(slot)) return false;
  std::string why;
  switch (check_slot_kernel(p, static_cast<int>(slot), &why)) {
    case SlotKernel::present: return false;
    case SlotKernel::erased:
      std::fprintf(stderr,
                   "Error: slot %u (ker%u/fs%u) holds no kernel: the first pages of ker%u are "
                   "erased; nothing changed\n",
                   slot, slot, slot, slot);
      return true;
    // An unreadable slot falls through to the shared message below, which ends with the reason
    // filled in by check_slot_kernel.
    case SlotKernel::unchecked: break;
  }
  std::fprintf(stderr,
               "Error: slot %u (ker%u/fs%u) cannot be checked for a kernel: %s; nothing changed\n",
               slot, slot, slot, why.c_str());
  return true;
}

int reboot_into_slot(Platform& p, unsigned slot) {
  std::printf("\tFilesys will switch to fs%d after reboot!\n", slot);
  p.sleep_us(kRebootDelayUs);
  return p.run_command("reboot");
}

}  // namespace upd

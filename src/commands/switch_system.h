// The slot switch: rewrites the slot digit of "bootcmd" (its "ker1"/"ker2"
// word) and "bootargs" (its "=fs1"/"=fs2"), see env/boot_slot.h, commits
// both in one commit and reboots (through the environment's platform). A
// slot that an update left incomplete (env/slot_mark.h) is refused with one
// line saying why; nothing is committed and the camera is not rebooted. So
// is a slot other than the running one whose kernel partition starts erased
// or cannot be read (engine/slot_kernel.h).
#pragma once

#include "env/boot_env.h"
#include "platform/platform.h"

namespace upd {

// 0 when the reboot command was started successfully, non-zero on failure
// (slot not 1 or 2, slot marked incomplete, its kernel erased or not to be
// read, no kernel slot word in bootcmd, commit failed, reboot failed).
int switch_system(BootEnv& env, unsigned slot);

// Whether a switch to `slot` is refused for its kernel partition, after
// the one line that says why (ending "; nothing changed"): erased, or not
// to be read. The running slot booted from its kernel and is not read.
bool refused_for_kernel(Platform& p, unsigned slot);

// The switch's reboot, once the boot strings name `slot`:
// "\tFilesys will switch to fs%d after reboot!\n" on standard output, three
// seconds' wait, the shell command "reboot" (through `p`). The status the
// shell reports.
int reboot_into_slot(Platform& p, unsigned slot);

}  // namespace upd

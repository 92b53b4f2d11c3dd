// The slot switch: rewrites the slot digit of "bootcmd" (its "ker1"/"ker2"
// word) and "bootargs" (its "=fs1"/"=fs2"), see env/boot_slot.h, commits
// both in one commit and reboots (through the environment's platform). A
// slot that an update left incomplete (env/slot_mark.h) is refused with one
// line saying why; nothing is committed and the camera is not rebooted. So
// is a slot other than the running one whose kernel partition starts erased
// or cannot be read (engine/slot_kernel.h).
#pragma once

#include "env/boot_env.h"

namespace upd {

// 0 when the reboot command was started successfully, non-zero on failure
// (slot not 1 or 2, slot marked incomplete, its kernel erased or not to be
// read, no kernel slot word in bootcmd, commit failed, reboot failed).
int switch_system(BootEnv& env, unsigned slot);

}  // namespace upd

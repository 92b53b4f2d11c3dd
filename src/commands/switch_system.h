// The slot switch: rewrites the slot digit of "bootcmd" (after "ker") and
// "bootargs" (after "=fs"), commits both in one commit and reboots.
#pragma once

namespace upd {

// 0 when the reboot command was started successfully, non-zero on failure
// (slot not 1 or 2, no "ker" in bootcmd, commit failed, reboot failed).
int switch_system(unsigned slot);

}  // namespace upd

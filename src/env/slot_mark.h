// Slots that an update left incomplete, marked in the boot environment.
//
// The variable "slot_incomplete" holds the digits of the slots ("1", "2",
// "12") whose kernel or root filesystem partition an update began to rewrite
// and has not finished; it is absent when no slot is marked (a camera as it
// leaves the factory). The slot switch never names a marked slot; only the
// commit that switches to a completely installed slot clears its mark.
#pragma once

#include "env/env_store.h"

namespace upd {

constexpr char kSlotIncompleteVar[] = "slot_incomplete";

// Whether `slot` (1 or 2) is marked in the loaded environment.
bool slot_marked_incomplete(const BootEnv& env, int slot);

// Sets or clears the mark of `slot` (1 or 2) in memory only; the next commit
// writes it. The variable is removed when no slot stays marked, and nothing
// changes when the mark already is as asked. 0, or -1 after the store's
// message (overflow, list not terminated, nothing loaded).
int slot_mark_put(BootEnv& env, int slot, bool incomplete);

// The change that leaves the mark of `slot` (1 or 2) set or cleared and the
// other slot's mark as the loaded environment holds it: the variable with
// the marked digits, or its removal when none stays marked (a removal of a
// variable that is not there changes nothing).
EnvChange slot_mark_change(const BootEnv& env, int slot, bool incomplete);

}  // namespace upd

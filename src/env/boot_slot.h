// The slot the boot strings name, and the commit that switches it.
//
// "bootcmd" names the kernel partition of the slot that boots, "bootargs"
// its root filesystem partition:
//   kernel: the first "ker1" or "ker2" that stands as a word of its own (no
//           letter, digit or underscore right before or right after it), so
//           "${kerneladdr}" or "myker1" never count;
//   root filesystem: the first "=fs1" or "=fs2" not followed by a letter,
//           digit or underscore ("ubi.mtd=fs1 ", "=fs2,..."; not "=fs10").
// Only the slot digit of such a word is ever rewritten. The slot switch
// (-S) and the fall-back of --confirm find and set the digits here and
// switch with commit_boot_slot; the update run finds and sets them here too,
// and its switching commit, the plan's last, is made of the same changes
// (boot_slot_changes, the one switching edit of all three).
#pragma once

#include <cstddef>

#include "env/env_store.h"
#include "env/fw_records.h"

namespace upd {

// The slot digits of a (bootargs, bootcmd) pair: each points at the '1' or
// '2' of its word inside the table's field, or is nullptr when the string
// names no slot.
struct SlotDigits {
  char* rootfs = nullptr;  // in bootargs
  char* kernel = nullptr;  // in bootcmd
};

// Finds both digits in the table's boot strings (each searched only up to
// its terminating NUL or the end of its field).
SlotDigits find_slot_digits(part_table* table);

// The digit of the first "ker1"/"ker2" word in `bootcmd` (a `size`-byte
// field), or nullptr.
char* kernel_slot_digit(char* bootcmd, size_t size);
// The digit of the first "=fs1"/"=fs2" not followed by a word character in
// `bootargs` (a `size`-byte field), or nullptr.
char* rootfs_slot_digit(char* bootargs, size_t size);

// The slot (1 or 2) the root filesystem word of `bootargs` names (a
// NUL-terminated text, or nullptr); -1 when it names none. That is the slot
// the boot strings boot next, by the digit a switch rewrites. The slot that
// runs now is the kernel's (get_active_slot, engine/system_facts.h), read
// from its command line by a rule of its own.
int bootargs_slot(const char* bootargs);

// Writes `slot` (1 or 2) into every digit found; nothing else changes.
void set_slot_digits(const SlotDigits& digits, int slot);

// The commit that switches the camera to `slot`: the table's boot strings
// (as flprog_set_boot_args writes them), the removal of the slot's
// incomplete mark (env/slot_mark.h) and the `more` changes (a trial boot's
// variables) go to flash in one commit, so no
// environment ever names a slot that is still marked. The caller switches
// only to a slot that is whole. 0, or -1 after the store's messages (the
// removal may then stay in memory; the caller commits nothing more).
int commit_boot_slot(BootEnv& env, const part_table& table, int slot,
                     const EnvChanges& more = {});

// Whose mark the switching commit clears: the one the environment holds
// now (-S, --confirm's fall-back), or the one the switch's own run makes
// before it switches (the update run, whose changes are worked out before
// the mark is made: the clearing is always among them).
enum class SlotMark { as_stored, set_by_run };

// The changes of the commit that switches to `slot`, into *changes (its
// earlier content is dropped): the boot strings as boot_args_changes gives them, the clearing of the
// slot's mark as `mark` says, then `more` (a trial boot's variables).
// 0, or -1 after "Error: boot string not terminated\n".
int boot_slot_changes(const BootEnv& env, const part_table& table, int slot, SlotMark mark,
                      const EnvChanges& more, EnvChanges* changes);

}  // namespace upd

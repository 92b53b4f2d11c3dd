/*
 * Finds and rewrites the slot digit in the boot strings and builds the changes of the switching
 * commit. find_slot_word scans a field bounded by its size for a prefix followed by '1' or '2'
 * that ends a word. The wrappers return writable pointers into the part table's fields, so
 * set_slot_digits edits them in place. boot_slot_changes then turns the edited table into
 * environment changes that commit_boot_slot writes in one commit.
 */
#include "env/boot_slot.h"

#include <cctype>
#include <cstring>

#include "env/slot_mark.h"

namespace upd {
namespace {

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The slot digit of the first `prefix` followed by '1' or '2' and then by no
// word character; with `alone`, also with no word character right before
// the prefix. nullptr when there is none.
const char* find_slot_word(const char* field, size_t size, const char* prefix, bool alone) {
  const size_t len = strnlen(field, size);
  const size_t plen = std::strlen(prefix);
  // at + plen < len keeps one byte after the prefix for the digit: for "=fs1" (len 4, plen 3) only
  // at 0 is tried.
  for (size_t at = 0; at + plen < len; ++at) {
    if (std::memcmp(field + at, prefix, plen) != 0) continue;
    const char* digit = field + at + plen;
    if (*digit != '1' && *digit != '2') continue;
    if (alone && at > 0 && word_char(field[at - 1])) continue;
    // A digit that is the last character matches; "=fs10" is skipped because '0' follows.
    if (digit + 1 < field + len && word_char(digit[1])) continue;
    return digit;
  }
  return nullptr;
}

}  // namespace

char* kernel_slot_digit(char* bootcmd, size_t size) {
  return const_cast<char*>(find_slot_word(bootcmd, size, "ker", true));
}

char* rootfs_slot_digit(char* bootargs, size_t size) {
  // There is no check before the prefix: "ubi.mtd=fs1" matches although a letter precedes the '='.
  return const_cast<char*>(find_slot_word(bootargs, size, "=fs", false));
}

int bootargs_slot(const char* bootargs) {
  if (bootargs == nullptr) return -1;
  const char* digit = find_slot_word(bootargs, std::strlen(bootargs), "=fs", false);
  return digit == nullptr ? -1 : *digit - '0';
}

SlotDigits find_slot_digits(part_table* table) {
  SlotDigits d;
  d.rootfs = rootfs_slot_digit(table->bootargs, sizeof table->bootargs);
  d.kernel = kernel_slot_digit(table->bootcmd, sizeof table->bootcmd);
  return d;
}

void set_slot_digits(const SlotDigits& digits, int slot) {
  // Slot 1 becomes '1' and slot 2 '2'; each found digit is overwritten in place.
  const char c = static_cast<char>('0' + slot);
  if (digits.rootfs != nullptr) *digits.rootfs = c;
  if (digits.kernel != nullptr) *digits.kernel = c;
}

int boot_slot_changes(const BootEnv& env, const part_table& table, int slot, SlotMark mark,
                      const EnvChanges& more, EnvChanges* changes) {
  if (boot_args_changes(&table, changes) != 0) return -1;
  // The mark is cleared when the run sets it itself or the environment holds one for this slot
  // now.
  if (mark == SlotMark::set_by_run || slot_marked_incomplete(env, slot)) {
    changes->push_back(slot_mark_change(env, slot, false));
  }
  // The `more` changes come last, after the boot strings and the mark clearing.
  changes->insert(changes->end(), more.begin(), more.end());
  return 0;
}

int commit_boot_slot(BootEnv& env, const part_table& table, int slot, const EnvChanges& more) {
  EnvChanges changes;
  if (boot_slot_changes(env, table, slot, SlotMark::as_stored, more, &changes) != 0) return -1;
  return env_commit_changes(env, changes);
}

}  // namespace upd

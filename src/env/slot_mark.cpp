/*
 * Keeps per-slot "incomplete" marks as the digits of slots 1 and 2 in one environment variable.
 * slot_mark_change rebuilds the whole value from the requested mark and the other slot's loaded
 * mark. slot_mark_put applies that one change in memory.
 */
#include "env/slot_mark.h"

#include <cstring>
#include <string>

#include "env/env_store.h"

namespace upd {

bool slot_marked_incomplete(const BootEnv& env, int slot) {
  if (slot != 1 && slot != 2) return false;
  const char* marks = hs_getenv(env, kSlotIncompleteVar);
  // Slot 2 is marked by both "2" and "12".
  return marks != nullptr && std::strchr(marks, '0' + slot) != nullptr;
}

EnvChange slot_mark_change(const BootEnv& env, int slot, bool incomplete) {
  std::string marks;
  for (int s : {1, 2}) {
    const bool marked = s == slot ? incomplete : slot_marked_incomplete(env, s);
    // Digits always come in slot order: marking 2 while 1 is marked gives "12".
    if (marked) marks += static_cast<char>('0' + s);
  }
  return marks.empty() ? EnvChange{kSlotIncompleteVar, "", true} : EnvChange{kSlotIncompleteVar, marks};
}

int slot_mark_put(BootEnv& env, int slot, bool incomplete) {
  if (slot != 1 && slot != 2) return -1;
  // A mark already as asked changes nothing and returns 0.
  if (slot_marked_incomplete(env, slot) == incomplete) return 0;
  return env_apply_changes(env, {slot_mark_change(env, slot, incomplete)});
}

}  // namespace upd

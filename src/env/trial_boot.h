// Trial boots: the boot loader's boot counting, as the program sets it up
// and reads it (docs/trial-boot.md).
//
// Variables of the boot environment:
//   bootlimit          set once by the integrator; trial boots are on when it
//                      is a positive decimal number, and off otherwise (then
//                      nothing here changes anything)
//   upgrade_available  "1" while a slot is on trial: every boot adds one to
//                      bootcount and saves the environment
//   bootcount          boots of the slot on trial so far
//   altbootargs        the boot arguments of the slot to fall back to
//   altbootcmd         run instead of bootcmd once bootcount exceeds
//                      bootlimit: "setenv bootargs ${altbootargs}; " and the
//                      boot command of the slot to fall back to
#pragma once

#include <string>
#include <vector>

#include "common/result_codes.h"
#include "env/env_store.h"

namespace upd {

constexpr char kBootlimitVar[] = "bootlimit";
constexpr char kUpgradeAvailableVar[] = "upgrade_available";
constexpr char kBootcountVar[] = "bootcount";
constexpr char kAltBootargsVar[] = "altbootargs";
constexpr char kAltBootcmdVar[] = "altbootcmd";

// The trial boot state of the loaded environment.
struct TrialState {
  bool on = false;       // bootlimit is a positive decimal number
  unsigned limit = 0;    // that number
  bool pending = false;  // on, and upgrade_available is "1"
  unsigned count = 0;    // bootcount (0 when missing or no number)
  int slot = -1;         // slot the boot strings name (digit after "=fs")
  int fallback = -1;     // slot altbootargs names
};
TrialState trial_state(const BootEnv& env);

// What a trial means for the system that runs now, from the running slot
// (/proc/cmdline; -1 when unknown) and the boot count. The boot loader adds
// one to bootcount at every boot of a trial and falls back only once the
// count exceeds bootlimit: so the other slot running proves a fall-back
// only with such a count; with a lower one (0 right after the switching
// commit) the slot on trial has not booted yet and the next boot is still
// the boot loader's to count.
enum class TrialPhase {
  off,        // trial boots off
  none,       // on, nothing pending
  pending,    // the slot on trial runs (or the running slot is unknown)
  switched,   // the other slot runs, bootcount not past bootlimit: not booted yet
  fell_back,  // the other slot runs, bootcount past bootlimit
};
TrialPhase trial_phase(const TrialState& t, int running_slot);

// The variables that start a trial, in the commit that names a new slot:
// upgrade_available=1, bootcount=0 and the fallback to the boot strings
// named before (altbootargs, altbootcmd). Empty when trial boots are off.
EnvChanges trial_start_puts(const BootEnv& env, const char* old_bootargs,
                            const char* old_bootcmd);

// The variables that end a trial (upgrade_available=0, bootcount=0); empty
// when no trial is pending.
EnvChanges trial_end_puts(const BootEnv& env);

// The variables the slot switch to `slot` commits with the boot strings,
// whose values before the switch are given: switching to the fallback of a
// pending trial ends it; switching to the slot on trial counts its boots
// from 0 again; switching away from the slot the boot strings name starts
// a trial of `slot` with that one as fallback. Empty when trial boots are
// off or the boot strings name no slot.
EnvChanges trial_switch_puts(const BootEnv& env, int slot, const char* old_bootargs,
                             const char* old_bootcmd);

// The trial state as one line of text, without line end: "off",
// "on (limit 3), nothing pending", "pending: slot 2, 1 of 3 boots, falls
// back to slot 1", "switched: slot 2 has not booted yet, 0 of 3 boots,
// slot 1 runs", or "fell back: slot 2 did not boot, slot 1 runs" (the
// phase trial_phase gives with `running_slot`).
std::string trial_state_text(const TrialState& t, int running_slot);

}  // namespace upd

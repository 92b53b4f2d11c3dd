// The fall-back from a slot on trial (docs/trial-boot.md): the commit that
// names the other slot again, and the one --confirm makes when a health
// check of the slot on trial fails (commands/health_checks.h).
//
// The variable "health_fallback" tells that the last fall-back was caused by
// a failed health check, and which one:
//   slot=N status=S check=NAME
// N the slot that was left (1 or 2), S the check's exit status (a decimal
// number), "timeout" (its time limit killed it) or "error" (it could not be
// started), NAME the check's file name (to the end of the value). The
// commit of such a fall-back sets it; the commit that records a fall-back
// of the boot loader removes it; nothing else changes it.
#pragma once

#include <string>

#include "commands/health_checks.h"
#include "common/outcome.h"
#include "env/boot_env.h"
#include "env/env_store.h"
#include "env/trial_boot.h"

namespace upd {

constexpr char kHealthFallbackVar[] = "health_fallback";

// The fall-back commit: the boot strings name `to` (their slot digits
// rewritten), the trial ends (upgrade_available=0, bootcount=0), `failed`
// is marked incomplete (env/slot_mark.h) and the `extra` changes are made,
// all in one commit. 0, or -1 after the store's messages (memory as before).
int commit_fall_back(BootEnv& env, int to, int failed, const EnvChanges& extra);

// The change that removes "health_fallback" (none when it is not there).
EnvChange health_fallback_removal();

// "health_fallback" read back; `present` false when the variable is not
// there or not in its form.
struct HealthFallbackNote {
  bool present = false;
  int slot = -1;
  std::string status;  // the digits, "timeout" or "error"
  int code = -1;       // the digits' value (0..255); -1 for "timeout" and "error"
  std::string check;
};
HealthFallbackNote health_fallback_note(const BootEnv& env);
// The same from the variable's value (nullptr: not there).
HealthFallbackNote parse_health_fallback(const char* value);

// The note as one line of text without line end ("" when not present):
// "last fall-back: slot 2's health check 20-network failed (status 3)",
// "(timed out)" or "(could not start)".
std::string health_fallback_text(const HealthFallbackNote& note);

// The health checks of the trial `t` while its slot runs (`running` ==
// t.slot), each with a limit of `timeout_s` seconds, reported in `report`.
// 0 when none failed: the caller confirms the slot. When one fails: "Trial
// boot: health check NAME failed (RESULT): slot N not confirmed" on
// standard error, then one commit falls back (commit_fall_back to the
// trial's fallback slot, with "health_fallback"), the update log gets
// kResultTrialHealthFailed and a text that names the check, its result and
// the slots (the outcome's message), and the camera reboots into the
// fallback as -S does (reboot_into_slot); kResultTrialHealthFailed. The
// checks, the log and the reboot go through the environment's platform. -1
// after a line on standard error (the outcome's message), no reboot, when
// the directory cannot be read, the fallback slot is marked incomplete or
// its kernel partition is erased or cannot be read as -S refuses it
// (nothing changed: the trial stays pending), or when the commit fails:
// with the environment as before ("... was not committed; no reboot"), or
// with the fall-back in force in one copy only (env_last_commit): then it is
// logged as above and the message says so; the next boot starts the
// fallback.
Outcome trial_health_gate(BootEnv& env, const TrialState& t, unsigned timeout_s,
                          HealthReport* report);

}  // namespace upd

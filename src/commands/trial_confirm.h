// Trial boots from the running system's side: --confirm, and the refusal of
// an update while a trial is pending (env/trial_boot.h, docs/trial-boot.md).
// The running slot and the update log are reached through the environment's
// platform.
#pragma once

#include "commands/health_checks.h"
#include "common/outcome.h"
#include "env/boot_env.h"

namespace upd {

// --confirm. With a trial pending and the running slot (/proc/cmdline) the
// one the boot strings name: the health checks run first, each with a limit
// of `health_timeout_s` seconds, and are reported in `health` (when given);
// one that fails makes the fall-back instead (commands/health_fallback.h:
// kResultTrialHealthFailed, or -1 with the trial left pending). When none
// fails (or there is none), one commit ends the trial, "Trial boot: slot N
// confirmed" on standard output, 0. With the other slot running and the
// boot count past the limit (the boot loader fell back): one commit names
// the running slot in the boot strings, ends the trial and marks the slot
// on trial incomplete; the update log records it; kResultTrialFellBack.
// With the other slot running and the count not past the limit (switched,
// the slot on trial not booted yet): nothing committed nor logged, "Trial
// boot: slot N has not booted yet; reboot first" on standard error,
// kResultTrialNotBooted. Nothing pending: "Trial boot: nothing pending", 0,
// nothing committed. -1 after a message when no environment is loaded, the
// running slot is unknown or the commit fails (then nothing is changed in
// memory either). A commit that fails with its change in force all the
// same (env_last_commit) still gives -1, with a message that says the trial
// was confirmed, or the fall-back recorded (and logged), in one copy of the
// environment only. The outcome's message is the failure's, or the
// fall-back's.
Outcome confirm_trial(BootEnv& env, unsigned health_timeout_s = kHealthTimeoutDefaultS,
                      HealthReport* health = nullptr);

// Before an update (or its plan) reads the image: 0 when no trial is
// pending; otherwise kResultTrialPending after a line on standard error
// that names the slots and the step that comes first: --confirm while the
// slot on trial runs (its fallback is the slot the update would overwrite)
// or after a fall-back (to record it), a reboot while the slot on trial has
// not booted yet (the update would overwrite it). The outcome's message is
// the update log's text for the refusal.
Outcome trial_update_gate(const BootEnv& env);

}  // namespace upd

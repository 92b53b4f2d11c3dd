/*
 * Reads the trial boot state from environment variables and builds the changes that start, end or
 * restart a trial when the boot slot switches. Each builder reads trial_state from the environment
 * as loaded at call time. t.slot is therefore the slot the boot strings name when the call is
 * made. trial_phase and trial_state_text interpret a state against the slot that runs.
 */
#include "env/trial_boot.h"

#include <cstring>

#include "env/boot_slot.h"
#include "env/env_store.h"

namespace upd {
namespace {

// A positive decimal number of at most nine digits (no sign, no blanks);
// 0 for anything else.
unsigned decimal(const char* text) {
  // Nine digits at most keep v below 10^9, within 32 bits. "0", "+3" and " 3" all give 0, which
  // turns trials off.
  if (text == nullptr || text[0] == '\0' || std::strlen(text) > 9) return 0;
  unsigned v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + static_cast<unsigned>(*p - '0');
  }
  return v;
}

}  // namespace

TrialState trial_state(const BootEnv& env) {
  TrialState t;
  t.limit = decimal(hs_getenv(env, kBootlimitVar));
  t.on = t.limit > 0;
  // When trials are off, all other fields keep their defaults.
  if (!t.on) return t;
  const char* available = hs_getenv(env, kUpgradeAvailableVar);
  t.pending = available != nullptr && std::strcmp(available, "1") == 0;
  t.count = decimal(hs_getenv(env, kBootcountVar));
  t.slot = bootargs_slot(hs_getenv(env, "bootargs"));
  t.fallback = bootargs_slot(hs_getenv(env, kAltBootargsVar));
  return t;
}

TrialPhase trial_phase(const TrialState& t, int running_slot) {
  if (!t.on) return TrialPhase::off;
  if (!t.pending) return TrialPhase::none;
  // An unknown running slot is treated as the slot on trial still running.
  if (running_slot == t.slot || (running_slot != 1 && running_slot != 2))
    return TrialPhase::pending;
  // With limit 3 and the other slot running, a count of 0 (right after the switch commit) or 3
  // gives switched; only 4 or more gives fell_back.
  return t.count > t.limit ? TrialPhase::fell_back : TrialPhase::switched;
}

EnvChanges trial_start_puts(const BootEnv& env, const char* old_bootargs,
                            const char* old_bootcmd) {
  if (!trial_state(env).on) return {};
  return {
      {kUpgradeAvailableVar, "1"},
      {kBootcountVar, "0"},
      {kAltBootargsVar, old_bootargs},
      {kAltBootcmdVar, std::string("setenv bootargs ${") + kAltBootargsVar + "}; " + old_bootcmd},
  };
}

EnvChanges trial_end_puts(const BootEnv& env) {
  if (!trial_state(env).pending) return {};
  return {{kUpgradeAvailableVar, "0"}, {kBootcountVar, "0"}};
}

EnvChanges trial_switch_puts(const BootEnv& env, int slot, const char* old_bootargs,
                             const char* old_bootcmd) {
  const TrialState t = trial_state(env);
  if (!t.on || (t.slot != 1 && t.slot != 2)) return {};
  // The fallback is tested first, so switching back to it ends a pending trial.
  if (t.pending && slot == t.fallback) return trial_end_puts(env);
  // Switching to the slot on trial restarts its count. With no trial pending, nothing changes.
  if (slot == t.slot) return t.pending ? EnvChanges{{kBootcountVar, "0"}} : EnvChanges{};
  return trial_start_puts(env, old_bootargs, old_bootcmd);
}

std::string trial_state_text(const TrialState& t, int running_slot) {
  const std::string limit = std::to_string(t.limit);
  const std::string slot = std::to_string(t.slot);
  const std::string boots = std::to_string(t.count) + " of " + limit + " boots";
  const std::string runs = "slot " + std::to_string(running_slot) + " runs";
  switch (trial_phase(t, running_slot)) {
    case TrialPhase::off: return "off";
    case TrialPhase::none: return "on (limit " + limit + "), nothing pending";
    case TrialPhase::switched:
      return "switched: slot " + slot + " has not booted yet, " + boots + ", " + runs;
    case TrialPhase::fell_back: return "fell back: slot " + slot + " did not boot, " + runs;
    case TrialPhase::pending: break;
  }
  // The pending phase ends here, the fallback slot included.
  return "pending: slot " + slot + ", " + boots + ", falls back to slot " +
         std::to_string(t.fallback);
}

}  // namespace upd

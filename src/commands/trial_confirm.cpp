#include "commands/trial_confirm.h"

#include <cstdio>
#include <string>
#include <vector>

#include "commands/health_fallback.h"
#include "engine/system_facts.h"
#include "engine/upfw_log.h"
#include "env/env_store.h"
#include "env/trial_boot.h"

namespace upd {
namespace {

// One commit that ends the trial; 0 or -1 (memory as before).
int commit_trial_end(BootEnv& env) { return env_commit_changes(env, trial_end_puts(env)); }

// A refusal: the text on standard error and as the outcome's message.
Outcome refuse(const char* text, int code = -1) {
  std::fputs(text, stderr);
  return Outcome::with(code, text);
}
Outcome refuse(const std::string& text, int code = -1) { return refuse(text.c_str(), code); }

// printf into a string of at most a log field's length.
template <typename... Args>
std::string format(const char* format, Args... args) {
  char text[kUpfwLogFieldSize];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// The fall-back's message, which the update log (through the environment's
// platform) records.
std::string log_fall_back(const BootEnv& env, int from, int to) {
  const std::string msg =
      format("trial boot failed, fell back from slot %d to slot %d; slot %d is incomplete\n",
             from, to, from);
  upfw_log_write(env.platform(), kResultTrialFellBack, msg.c_str());
  return msg;
}

// The failed commits: -1 after the failure's text. A commit that failed
// with its change in force all the same (the store said which copy holds
// it) has done what it was to do, and says so; the fall-back is then
// logged as well.
Outcome confirm_failed(const BootEnv& env, int slot) {
  return refuse(format(
      env_last_commit(env).in_force_anyway()
          ? "Error: trial boot of slot %d confirmed, but in one copy of the environment only\n"
          : "Error: trial boot of slot %d not confirmed\n",
      slot));
}
Outcome fall_back_failed(const BootEnv& env, int from, int to) {
  if (!env_last_commit(env).in_force_anyway()) {
    return refuse(format("Error: fall-back from slot %d not recorded\n", from));
  }
  log_fall_back(env, from, to);
  return refuse(format(
      "Error: fall-back from slot %d recorded, but in one copy of the environment only\n", from));
}

}  // namespace

Outcome confirm_trial(BootEnv& env, unsigned health_timeout_s, HealthReport* health) {
  if (!env_loaded(env)) {
    env_report_not_loaded(env);
    return refuse("Error: no boot environment; trial boot not confirmed\n");
  }
  const TrialState t = trial_state(env);
  if (!t.pending) {
    std::printf("Trial boot: nothing pending\n");
    return {};
  }
  const int running = get_active_slot(env.platform());
  if (running != 1 && running != 2) {
    return refuse(format(
        "Error: /proc/cmdline names no running slot; trial boot of slot %d left pending\n",
        t.slot));
  }
  if (trial_phase(t, running) == TrialPhase::switched) {
    // The other slot runs but the boot loader has not counted past the
    // limit: no fall-back happened, the next boot is the trial's.
    return refuse(format("Trial boot: slot %d has not booted yet; reboot first\n", t.slot),
                  kResultTrialNotBooted);
  }
  if (running == t.slot) {
    HealthReport own;
    const Outcome healthy =
        trial_health_gate(env, t, health_timeout_s, health != nullptr ? health : &own);
    if (!healthy.ok()) return healthy;
    if (commit_trial_end(env) != 0) return confirm_failed(env, t.slot);
    std::printf("Trial boot: slot %d confirmed\n", running);
    return {};
  }
  // The boot loader's fall-back is now the last one: no health check
  // caused it.
  if (commit_fall_back(env, running, t.slot, {health_fallback_removal()}) != 0)
    return fall_back_failed(env, t.slot, running);
  std::printf("Trial boot: the camera fell back from slot %d to slot %d\n", t.slot, running);
  return Outcome::with(kResultTrialFellBack, log_fall_back(env, t.slot, running));
}

Outcome trial_update_gate(const BootEnv& env) {
  const TrialState t = trial_state(env);
  if (!t.pending) return {};
  const int running = get_active_slot(env.platform());
  Outcome refused = Outcome::of(kResultTrialPending);
  switch (trial_phase(t, running)) {
    case TrialPhase::switched:
      std::fprintf(stderr,
                   "Error: the camera is switched to slot %d, which has not booted yet, and an "
                   "update would overwrite it (slot %d runs): reboot first\n",
                   t.slot, running);
      refused.message = "trial boot pending, reboot first!\n";
      break;
    case TrialPhase::fell_back:
      std::fprintf(stderr,
                   "Error: the trial boot of slot %d failed and the camera fell back to slot %d: "
                   "run update --confirm first to record the fall-back\n",
                   t.slot, running);
      break;
    default:
      std::fprintf(stderr,
                   "Error: a trial boot of slot %d is pending and its fallback, slot %d, is the "
                   "slot an update would overwrite: run update --confirm first\n",
                   t.slot, t.fallback);
      break;
  }
  return refused;
}

}  // namespace upd

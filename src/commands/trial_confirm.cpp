#include "commands/trial_confirm.h"

#include <cstdio>
#include <vector>

#include "engine/system_facts.h"
#include "engine/upfw_log.h"
#include "env/boot_slot.h"
#include "env/env_store.h"
#include "env/slot_mark.h"
#include "env/trial_boot.h"

namespace upd {
namespace {

// The fall-back: the boot strings name `running`, the trial ends and
// `failed` is marked incomplete, in one commit. 0 or -1 (memory as before).
int commit_fall_back(BootEnv& env, int running, int failed) {
  part_table table;
  flprog_get_part_table(env, &table);
  set_slot_digits(find_slot_digits(&table), running);
  EnvChanges more{slot_mark_change(env, failed, true)};
  const EnvChanges end = trial_end_puts(env);
  more.insert(more.end(), end.begin(), end.end());
  return commit_boot_slot(env, table, running, more);
}

// One commit that ends the trial; 0 or -1 (memory as before).
int commit_trial_end(BootEnv& env) { return env_commit_changes(env, trial_end_puts(env)); }

// A refusal: the text on standard error and in `result_msg`; `code`.
int refuse(char* result_msg, const char* text, int code = -1) {
  std::fputs(text, stderr);
  std::snprintf(result_msg, kUpfwLogFieldSize, "%s", text);
  return code;
}

// The fall-back's message into `msg` (kUpfwLogFieldSize bytes), and the
// update log (through the environment's platform) records it.
void log_fall_back(const BootEnv& env, char* msg, int from, int to) {
  std::snprintf(msg, kUpfwLogFieldSize,
                "trial boot failed, fell back from slot %d to slot %d; slot %d is incomplete\n",
                from, to, from);
  upfw_log_write(env.platform(), kResultTrialFellBack, msg);
}

// The failed commits: -1 after the failure's text. A commit that failed
// with its change in force all the same (the store said which copy holds
// it) has done what it was to do, and says so; the fall-back is then
// logged as well.
int confirm_failed(const BootEnv& env, char* result_msg, int slot) {
  char text[kUpfwLogFieldSize];
  std::snprintf(text, sizeof text,
                env_last_commit(env).in_force_anyway()
                    ? "Error: trial boot of slot %d confirmed, but in one copy of the environment only\n"
                    : "Error: trial boot of slot %d not confirmed\n",
                slot);
  return refuse(result_msg, text);
}
int fall_back_failed(const BootEnv& env, char* result_msg, int from, int to) {
  char text[kUpfwLogFieldSize];
  if (!env_last_commit(env).in_force_anyway()) {
    std::snprintf(text, sizeof text, "Error: fall-back from slot %d not recorded\n", from);
    return refuse(result_msg, text);
  }
  log_fall_back(env, text, from, to);
  std::snprintf(text, sizeof text,
                "Error: fall-back from slot %d recorded, but in one copy of the environment only\n",
                from);
  return refuse(result_msg, text);
}

}  // namespace

int confirm_trial(BootEnv& env, char* result_msg) {
  char text[kUpfwLogFieldSize];
  if (!env_loaded(env)) {
    env_report_not_loaded(env);
    return refuse(result_msg, "Error: no boot environment; trial boot not confirmed\n");
  }
  const TrialState t = trial_state(env);
  if (!t.pending) {
    std::printf("Trial boot: nothing pending\n");
    return 0;
  }
  const int running = get_active_slot(env.platform());
  if (running != 1 && running != 2) {
    std::snprintf(text, sizeof text,
                  "Error: /proc/cmdline names no running slot; trial boot of slot %d left pending\n",
                  t.slot);
    return refuse(result_msg, text);
  }
  if (trial_phase(t, running) == TrialPhase::switched) {
    // The other slot runs but the boot loader has not counted past the
    // limit: no fall-back happened, the next boot is the trial's.
    std::snprintf(text, sizeof text, "Trial boot: slot %d has not booted yet; reboot first\n",
                  t.slot);
    return refuse(result_msg, text, kResultTrialNotBooted);
  }
  if (running == t.slot) {
    if (commit_trial_end(env) != 0) return confirm_failed(env, result_msg, t.slot);
    std::printf("Trial boot: slot %d confirmed\n", running);
    return 0;
  }
  if (commit_fall_back(env, running, t.slot) != 0) {
    return fall_back_failed(env, result_msg, t.slot, running);
  }
  std::printf("Trial boot: the camera fell back from slot %d to slot %d\n", t.slot, running);
  log_fall_back(env, result_msg, t.slot, running);
  return kResultTrialFellBack;
}

int trial_update_gate(const BootEnv& env, char* result_msg) {
  const TrialState t = trial_state(env);
  if (!t.pending) return 0;
  const int running = get_active_slot(env.platform());
  const char* log_text = trial_result_text(kResultTrialPending);
  switch (trial_phase(t, running)) {
    case TrialPhase::switched:
      std::fprintf(stderr,
                   "Error: the camera is switched to slot %d, which has not booted yet, and an "
                   "update would overwrite it (slot %d runs): reboot first\n",
                   t.slot, running);
      log_text = "trial boot pending, reboot first!";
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
  std::snprintf(result_msg, kUpfwLogFieldSize, "%s\n", log_text);
  return kResultTrialPending;
}

}  // namespace upd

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

// A refusal: the text on standard error and in `result_msg`; -1.
int refuse(char* result_msg, const char* text) {
  std::fputs(text, stderr);
  std::snprintf(result_msg, kUpfwLogFieldSize, "%s", text);
  return -1;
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
  if (running == t.slot) {
    if (commit_trial_end(env) != 0) {
      std::snprintf(text, sizeof text, "Error: trial boot of slot %d not confirmed\n", t.slot);
      return refuse(result_msg, text);
    }
    std::printf("Trial boot: slot %d confirmed\n", running);
    return 0;
  }
  if (commit_fall_back(env, running, t.slot) != 0) {
    std::snprintf(text, sizeof text, "Error: fall-back from slot %d not recorded\n", t.slot);
    return refuse(result_msg, text);
  }
  std::printf("Trial boot: the camera fell back from slot %d to slot %d\n", t.slot, running);
  std::snprintf(result_msg, kUpfwLogFieldSize,
                "trial boot failed, fell back from slot %d to slot %d; slot %d is incomplete\n",
                t.slot, running, t.slot);
  upfw_log_write(env.platform(), kResultTrialFellBack, result_msg);
  return kResultTrialFellBack;
}

int trial_update_gate(const BootEnv& env) {
  const TrialState t = trial_state(env);
  if (!t.pending) return 0;
  std::fprintf(stderr,
               "Error: a trial boot of slot %d is pending and its fallback, slot %d, is the slot "
               "an update would overwrite: run update --confirm first\n",
               t.slot, t.fallback);
  return kResultTrialPending;
}

}  // namespace upd

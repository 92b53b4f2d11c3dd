#include "cli/run.h"

#include <cstdio>
#include <cstring>

#include "cli/cli_ops.h"
#include "cli/json_report.h"
#include "cli/options.h"
#include "cli/run_watch.h"
#include "commands/trial_confirm.h"
#include "common/run_events.h"
#include "engine/upfw_log.h"
#include "engine/update_plan.h"
#include "env/env_lock.h"
#include "env/env_store.h"
#include "image/image_file.h"
#include "platform/platform.h"

namespace upd {

namespace {

// Where the JSON progress lines go: --progress-fd, or standard error.
int progress_fd() { return opt_progress_fd >= 0 ? opt_progress_fd : 2; }

// --plan: the pre-flight checks and the update's plan, printed; nothing is
// written (the identity the checks would store stays in memory, and there
// is no update log). The status is the one the update would end with.
int run_plan(RunContext& run, char* result_msg) {
  BootEnv& env = run.env;
  if (const int pending = trial_update_gate(env); pending != 0) {
    upfw_result_text(pending, result_msg);
    if (opt_json) json_add_plan(upfw_file, pending, result_msg, true, nullptr);
    return pending;
  }
  // Standard output carries the plan alone: what the checks print on the
  // way (their diagnostics, as for -u) goes to standard error, with --json
  // too (standard output is held for the document again afterwards).
  Platform& p = run.platform;
  const bool diverted = p.stdout_to_stderr() == 0;
  env_set_commit_dry(env, true);
  int r = cli_ops().pre_check(run, upfw_file, result_msg);
  const bool preflight = r != 0;
  UpdatePlan plan;
  if (r == 0) {
    r = update_plan_make(run, upfw_file, &plan);
    if (r != 0) upfw_result_text(r, result_msg);
  }
  env_set_commit_dry(env, false);
  if (diverted) {
    p.restore_stdout();
    if (opt_json) p.hold_stdout();
  }
  if (r != 0) {
    std::fputs(result_msg, stderr);
    if (opt_json) json_add_plan(upfw_file, r, result_msg, preflight, nullptr);
    return r;
  }
  update_plan_print(env, upfw_file, plan);
  if (opt_json) json_add_plan(upfw_file, 0, "", false, &plan);
  cli_ops().hs_env_release(env);
  return 0;
}

// The image of the image actions, held from before the first of them to
// the end of the run.
struct HeldImageGuard {
  ImageFile& image;
  ~HeldImageGuard() { image.release(); }
};

// Holds the image when an image action was asked for: 0, or the refusal of
// a path that is no regular file (logged when the pre-flight would have
// run, like its refusals).
int hold_image(RunContext& run, char* result_msg) {
  if (!opt_list && !opt_analysis && !opt_upfw && !opt_plan) return 0;
  const int r = run.image.hold(upfw_file);
  if (r == 0) return 0;
  upfw_result_text(r, result_msg);
  if (opt_analysis || opt_upfw) {
    upfw_log_write(run.platform, r, result_msg);
    if (opt_json && opt_upfw) json_add_update(r, result_msg, true, RunRecord{});
  } else if (opt_plan && opt_json) {
    json_add_plan(upfw_file, r, result_msg, true, nullptr);
  }
  return r;
}

// -a and -u: the pre-flight checks (whose identity commit is reported with
// --json). 0, or the refusal, logged.
int run_preflight(RunContext& run, char* result_msg) {
  const int r =
      with_env_changes(run.env, [&] { return cli_ops().pre_check(run, upfw_file, result_msg); });
  if (r != 0) {
    upfw_log_write(run.platform, r, result_msg);
    if (opt_json && opt_analysis) json_add_analysis(upfw_file, r, result_msg, true);
    if (opt_json && opt_upfw) json_add_update(r, result_msg, true, RunRecord{});
  }
  return r;
}

// -l: the image's header listed. 0, or the listing's failure after its line.
int run_list(RunContext& run) {
  std::printf("List upfw %s infomation.\n", upfw_file);
  const int r = cli_ops().list_upfw_info(run.image, upfw_file);
  if (opt_json) json_add_list(run.image, upfw_file, r);
  if (r != 0) {
    char text[kUpfwFileSize + 64];
    std::snprintf(text, sizeof text, "List upfw %s infomation failed!\n", upfw_file);
    std::fputs(text, stderr);
    json_note_error(JsonErrorKind::run, text);
  }
  return r;
}

// -a: the image's components checked and extracted. 0, or the failure, logged.
int run_analysis(RunContext& run, char* result_msg) {
  std::printf("Analysis image %s \n", upfw_file);
  const int r = cli_ops().analysis_img(run.image, upfw_file, result_msg);
  if (opt_json) json_add_analysis(upfw_file, r, r != 0 ? result_msg : "", false);
  if (r != 0) upfw_log_write(run.platform, r, result_msg);
  return r;
}

// -u after the pre-flight: the update run, watched for the progress line (on
// a terminal, or when asked for), the JSON progress lines and the JSON
// result; its result logged.
int run_update_step(RunContext& run, bool had_log, char* result_msg) {
  std::printf("Begin update %s \n", upfw_file);
  Platform& p = run.platform;
  if (had_log || p.exists(kUpfwLogPath) == 0) {
    std::fputs("Has update, update again!", stderr);
    p.run_command("rm -f /mnt/nand/upfw.log");
  }
  const bool progress = opt_progress == kProgressText ||
                        (opt_progress == kProgressNone && p.stderr_is_terminal());
  CliRunWatcher watcher(p, progress, stderr);
  if (opt_progress == kProgressJson) watcher.write_json_lines(progress_fd());
  const bool watched = progress || opt_json || opt_progress == kProgressJson;
  run.watcher = watched ? &watcher : nullptr;
  const int r = with_env_changes(run.env, [&] { return cli_ops().run_update(run, upfw_file); });
  run.watcher = nullptr;
  upfw_result_text(r, result_msg);
  upfw_log_write(p, r, result_msg);
  if (opt_json) json_add_update(r, result_msg, false, watcher.record());
  return r;
}

// --confirm, and the refusal of -u while a trial boot is pending (before the
// image is opened: the pre-flight may store the identity). 0 or the result.
int run_trial_steps(RunContext& run, char* result_msg) {
  BootEnv& env = run.env;
  int r = 0;
  if (opt_confirm && (r = with_env_changes(env, [&] { return confirm_trial(env, result_msg); })) != 0) {
    json_note_error(JsonErrorKind::option, result_msg);
    return r;
  }
  if (opt_upfw && (r = trial_update_gate(env)) != 0) {
    upfw_result_text(r, result_msg);
    upfw_log_write(run.platform, r, result_msg);
    if (opt_json) json_add_update(r, result_msg, true, RunRecord{});
  }
  return r;
}

// The image actions in their fixed order: the pre-flight (-a, -u), -l, -a, -u.
int run_image_actions(RunContext& run, char* result_msg) {
  // An update always ends by writing the log: the log of an earlier run is
  // removed before anything of this run is written (the identity the
  // pre-flight checks may store included), so that a run that ends without
  // its own log (killed, power cut, a log that cannot be written) never
  // leaves an earlier result in its place.
  const bool had_log = opt_upfw && upfw_log_remove(run.platform);
  int r = 0;
  if ((opt_analysis || opt_upfw) && (r = run_preflight(run, result_msg)) != 0) return r;
  if (opt_list && (r = run_list(run)) != 0) return r;
  if (opt_analysis && (r = run_analysis(run, result_msg)) != 0) return r;
  if (!opt_upfw) {
    cli_ops().hs_env_release(run.env);
    return 0;
  }
  return run_update_step(run, had_log, result_msg);
}

int run_actions(RunContext& run, int argc, char** argv, char* result_msg) {
  BootEnv& env = run.env;
  // One writer at a time, from before the environment is read to the end
  // (the update log of the run in progress is not touched either).
  EnvWriterLock lock(run.platform);
  if (options_may_write(argc, argv) && lock.acquire() == EnvWriterLock::kRefused) {
    json_note_error(JsonErrorKind::busy,
                    "another update is writing the flash or the boot environment; nothing done\n");
    return kWriterBusyStatus;
  }
  // A failed load is reported by the loader; the store then refuses every
  // lookup and change, and the image actions do not need it.
  cli_ops().hs_env_load(env);
  if (scan_options(env, argc, argv) != 0) return -1;
  if (const int r = run_trial_steps(run, result_msg); r != 0) return r;
  HeldImageGuard held_image{run.image};
  if (const int refused = hold_image(run, result_msg); refused != 0) return refused;
  if (opt_plan) return run_plan(run, result_msg);
  return run_image_actions(run, result_msg);
}

}  // namespace

int update_main(int argc, char** argv) {
  char result_msg[kUpfwLogFieldSize];
  std::memset(result_msg, 0, sizeof result_msg);
  reset_run_options();
  json_reset();  // failures are noted for the document and the progress result
  Platform& p = platform();
  // With --json standard output carries the document only.
  opt_json = json_requested(argc, argv) ? 1 : 0;
  if (opt_json && p.hold_stdout() != 0) {
    std::perror("--json: standard output");
    return -1;
  }
  // The run's context: its environment, image file and flash counters on
  // the platform.
  FlashCounts flash;
  BootEnv env(p, flash);
  ImageFile image(p);
  RunContext run(p, env, image, flash);
  const int r = run_actions(run, argc, argv, result_msg);
  if (r != 0 && !json_error_noted()) json_note_error(JsonErrorKind::run, result_msg);
  if (opt_progress == kProgressJson)
    write_progress_result(p, progress_fd(), r,
                          json_error_noted() ? json_error_text() : result_msg);
  if (opt_json) {
    p.restore_stdout();
    json_print(r);
  }
  return r;
}

}  // namespace upd

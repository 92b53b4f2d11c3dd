#include "cli/run.h"

#include <cstdio>
#include <cstring>

#include "cli/cli_context.h"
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
#include "image/update_image.h"
#include "platform/platform.h"

namespace upd {

namespace {

// Where the JSON progress lines go: --progress-fd, or standard error.
int progress_fd(const RunOptions& o) { return o.opt_progress_fd >= 0 ? o.opt_progress_fd : 2; }

// --plan: the pre-flight checks and the update's plan, printed; nothing is
// written (the identity the checks would store stays in memory, and there
// is no update log). The status is the one the update would end with.
int run_plan(CliContext& ctx, char* result_msg) {
  const RunOptions& o = ctx.options;
  if (const int pending = trial_update_gate(ctx.env, result_msg); pending != 0) {
    if (o.opt_json) json_add_plan(ctx.json, o.upfw_file, pending, result_msg, true, nullptr);
    return pending;
  }
  // Standard output carries the plan alone: what the checks print on the
  // way (their diagnostics, as for -u) goes to standard error, with --json
  // too (standard output is held for the document again afterwards).
  Platform& p = ctx.platform;
  const bool diverted = p.stdout_to_stderr() == 0;
  env_set_commit_dry(ctx.env, true);
  int r = ctx.ops.pre_check(ctx, o.upfw_file, result_msg);
  const bool preflight = r != 0;
  UpdatePlan plan;
  if (r == 0) {
    r = update_plan_make(ctx, o.upfw_file, &plan);
    if (r != 0) upfw_result_text(r, result_msg);
  }
  env_set_commit_dry(ctx.env, false);
  if (diverted) {
    p.restore_stdout();
    if (o.opt_json) p.hold_stdout();
  }
  if (r != 0) {
    std::fputs(result_msg, stderr);
    if (o.opt_json) json_add_plan(ctx.json, o.upfw_file, r, result_msg, preflight, nullptr);
    return r;
  }
  update_plan_print(ctx.env, o.upfw_file, plan);
  if (o.opt_json) json_add_plan(ctx.json, o.upfw_file, 0, "", false, &plan);
  ctx.ops.hs_env_release(ctx.env);
  return 0;
}

// The image of the image actions, open from before the first of them to
// the end of the run.
struct OpenImageGuard {
  UpdateImage& image;
  ~OpenImageGuard() { image.close(); }
};

// Opens the run's image once when an image action was asked for: 0, or the
// refusal of a path that is no regular file (logged when the pre-flight
// would have run, like its refusals).
int open_image(CliContext& ctx, char* result_msg) {
  const RunOptions& o = ctx.options;
  if (!o.opt_list && !o.opt_analysis && !o.opt_upfw && !o.opt_plan) return 0;
  const int r = ctx.image.open(o.upfw_file);
  if (r == 0) return 0;
  upfw_result_text(r, result_msg);
  if (o.opt_analysis || o.opt_upfw) {
    upfw_log_write(ctx.platform, r, result_msg);
    if (o.opt_json && o.opt_upfw) json_add_update(ctx.json, r, result_msg, true, RunRecord{});
  } else if (o.opt_plan && o.opt_json) {
    json_add_plan(ctx.json, o.upfw_file, r, result_msg, true, nullptr);
  }
  return r;
}

// -a and -u: the pre-flight checks (whose identity commit is reported with
// --json). 0, or the refusal, logged.
int run_preflight(CliContext& ctx, char* result_msg) {
  const RunOptions& o = ctx.options;
  const int r =
      with_env_changes(ctx, [&] { return ctx.ops.pre_check(ctx, o.upfw_file, result_msg); });
  if (r != 0) {
    upfw_log_write(ctx.platform, r, result_msg);
    if (o.opt_json && o.opt_analysis) json_add_analysis(ctx.json, o.upfw_file, r, result_msg, true);
    if (o.opt_json && o.opt_upfw) json_add_update(ctx.json, r, result_msg, true, RunRecord{});
  }
  return r;
}

// -l: the image's header listed. 0, or the listing's failure after its line.
int run_list(CliContext& ctx) {
  const RunOptions& o = ctx.options;
  std::printf("List upfw %s infomation.\n", o.upfw_file);
  const int r = ctx.ops.list_upfw_info(ctx.image, o.upfw_file);
  if (o.opt_json) json_add_list(ctx.json, ctx.image, o.upfw_file, r);
  if (r != 0) {
    char text[kUpfwFileSize + 64];
    std::snprintf(text, sizeof text, "List upfw %s infomation failed!\n", o.upfw_file);
    std::fputs(text, stderr);
    json_note_error(ctx.json, JsonErrorKind::run, text);
  }
  return r;
}

// -a: the image's components checked and extracted. 0, or the failure, logged.
int run_analysis(CliContext& ctx, char* result_msg) {
  const RunOptions& o = ctx.options;
  std::printf("Analysis image %s \n", o.upfw_file);
  const int r = ctx.ops.analysis_img(ctx.image, o.upfw_file, result_msg);
  if (o.opt_json) json_add_analysis(ctx.json, o.upfw_file, r, r != 0 ? result_msg : "", false);
  if (r != 0) upfw_log_write(ctx.platform, r, result_msg);
  return r;
}

// -u after the pre-flight: the update run, watched for the progress line (on
// a terminal, or when asked for), the JSON progress lines and the JSON
// result; its result logged.
int run_update_step(CliContext& ctx, bool had_log, char* result_msg) {
  const RunOptions& o = ctx.options;
  std::printf("Begin update %s \n", o.upfw_file);
  Platform& p = ctx.platform;
  if (had_log || p.exists(kUpfwLogPath) == 0) {
    std::fputs("Has update, update again!", stderr);
    p.run_command("rm -f /mnt/nand/upfw.log");
  }
  const bool progress = o.opt_progress == kProgressText ||
                        (o.opt_progress == kProgressNone && p.stderr_is_terminal());
  CliRunWatcher watcher(p, progress, stderr);
  if (o.opt_progress == kProgressJson) {
    ctx.progress.use(progress_fd(o));
    watcher.write_json_lines(&ctx.progress);
  }
  const bool watched = progress || o.opt_json || o.opt_progress == kProgressJson;
  ctx.watcher = watched ? &watcher : nullptr;
  const int r = with_env_changes(ctx, [&] { return ctx.ops.run_update(ctx, o.upfw_file); });
  ctx.watcher = nullptr;
  upfw_result_text(r, result_msg);
  upfw_log_write(p, r, result_msg);
  if (o.opt_json) json_add_update(ctx.json, r, result_msg, false, watcher.record());
  return r;
}

// --confirm, and the refusal of -u while a trial boot is pending (before the
// image is opened: the pre-flight may store the identity). 0 or the result.
int run_trial_steps(CliContext& ctx, char* result_msg) {
  const RunOptions& o = ctx.options;
  int r = 0;
  if (o.opt_confirm &&
      (r = with_env_changes(ctx, [&] { return confirm_trial(ctx.env, result_msg); })) != 0) {
    json_note_error(ctx.json, JsonErrorKind::option, result_msg);
    return r;
  }
  if (o.opt_upfw && (r = trial_update_gate(ctx.env, result_msg)) != 0) {
    upfw_log_write(ctx.platform, r, result_msg);
    if (o.opt_json) json_add_update(ctx.json, r, result_msg, true, RunRecord{});
  }
  return r;
}

// The image actions in their fixed order: the pre-flight (-a, -u), -l, -a, -u.
int run_image_actions(CliContext& ctx, char* result_msg) {
  const RunOptions& o = ctx.options;
  // An update always ends by writing the log: the log of an earlier run is
  // removed before anything of this run is written (the identity the
  // pre-flight checks may store included), so that a run that ends without
  // its own log (killed, power cut, a log that cannot be written) never
  // leaves an earlier result in its place.
  const bool had_log = o.opt_upfw && upfw_log_remove(ctx.platform);
  int r = 0;
  if ((o.opt_analysis || o.opt_upfw) && (r = run_preflight(ctx, result_msg)) != 0) return r;
  if (o.opt_list && (r = run_list(ctx)) != 0) return r;
  if (o.opt_analysis && (r = run_analysis(ctx, result_msg)) != 0) return r;
  if (!o.opt_upfw) {
    ctx.ops.hs_env_release(ctx.env);
    return 0;
  }
  return run_update_step(ctx, had_log, result_msg);
}

int run_actions(CliContext& ctx, int argc, char** argv, char* result_msg) {
  // One writer at a time, from before the environment is read to the end
  // (the update log of the run in progress is not touched either).
  EnvWriterLock lock(ctx.platform);
  if (options_may_write(argc, argv) && lock.acquire() == EnvWriterLock::kRefused) {
    json_note_error(ctx.json, JsonErrorKind::busy,
                    "another update is writing the flash or the boot environment; nothing done\n");
    return kWriterBusyStatus;
  }
  // A failed load is reported by the loader; the store then refuses every
  // lookup and change, and the image actions do not need it.
  ctx.ops.hs_env_load(ctx.env);
  if (scan_options(ctx, argc, argv) != 0) return -1;
  if (const int r = run_trial_steps(ctx, result_msg); r != 0) return r;
  OpenImageGuard open_image_guard{ctx.image};
  if (const int refused = open_image(ctx, result_msg); refused != 0) return refused;
  if (ctx.options.opt_plan) return run_plan(ctx, result_msg);
  return run_image_actions(ctx, result_msg);
}

// The end of every run: the failure noted for the documents, the last JSON
// progress line and the JSON document.
void report_end(CliContext& ctx, int r, const char* result_msg) {
  const RunOptions& o = ctx.options;
  if (r != 0 && !json_error_noted(ctx.json)) {
    json_note_error(ctx.json, JsonErrorKind::run, result_msg);
  }
  if (o.opt_progress == kProgressJson) {
    ctx.progress.use(progress_fd(o));
    write_progress_result(ctx.platform, ctx.progress, r,
                          json_error_noted(ctx.json) ? json_error_text(ctx.json) : result_msg);
  }
  if (o.opt_json) {
    ctx.platform.restore_stdout();
    json_print(ctx.json, r);
  }
}

}  // namespace

int update_main(Platform& platform, int argc, char** argv) {
  return update_main(platform, real_cli_ops(), argc, argv);
}

int update_main(Platform& platform, const CliOps& ops, int argc, char** argv) {
  char result_msg[kUpfwLogFieldSize];
  std::memset(result_msg, 0, sizeof result_msg);
  // The run's one context: its environment, image and flash counters
  // on the platform, the options it scans, its JSON report.
  FlashCounts flash;
  BootEnv env(platform, flash);
  UpdateImage image(platform);
  CliContext ctx(platform, env, image, flash, ops);
  // With --json standard output carries the document only.
  ctx.options.opt_json = json_requested(argc, argv) ? 1 : 0;
  if (ctx.options.opt_json && platform.hold_stdout() != 0) {
    std::perror("--json: standard output");
    return -1;
  }
  const int r = run_actions(ctx, argc, argv, result_msg);
  report_end(ctx, r, result_msg);
  return r;
}

}  // namespace upd

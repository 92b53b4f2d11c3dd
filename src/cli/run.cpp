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

// How the outcome of an image action is reported: whether the update log
// records it, and which entries of the JSON document (with --json) carry
// it, in the document's order.
struct Reporting {
  bool log = false;
  bool analysis = false;             // the "analysis" entry (-a)
  bool update = false;               // the "update" entry (-u)
  bool plan = false;                 // the "plan" entry (--plan)
  bool preflight = false;            // refused before the action itself
  RunRecord record;                  // -u's run as its watcher saw it
  const UpdatePlan* made = nullptr;  // --plan's plan, when made
};

// The one place where an outcome becomes the update log and the JSON
// report of its action. At most one outcome of a run is logged: the one
// that ends it.
void report_outcome(CliContext& ctx, const Outcome& out, const Reporting& how) {
  const RunOptions& o = ctx.options;
  const char* message = out.message.c_str();
  if (how.log) upfw_log_write(ctx.platform, out.code, message);
  if (!o.opt_json) return;
  if (how.analysis) json_add_analysis(ctx.json, o.upfw_file, out.code, message, how.preflight);
  if (how.update) json_add_update(ctx.json, out.code, message, how.preflight, how.record);
  if (how.plan) json_add_plan(ctx.json, o.upfw_file, out.code, message, how.preflight, how.made);
}

// A refusal before -a or -u (the trial gate of -u, an image that is no
// regular file, the pre-flight), logged as the pre-flight's refusals are,
// and reported as -u's (and as -a's when `as_analysis`); with neither
// action asked for (a refused image), as --plan's when it was asked for.
void report_refusal(CliContext& ctx, const Outcome& out, bool as_analysis) {
  const RunOptions& o = ctx.options;
  Reporting how;
  how.log = o.opt_analysis || o.opt_upfw;
  how.analysis = as_analysis && o.opt_analysis;
  how.update = o.opt_upfw;
  how.plan = !how.log && o.opt_plan;
  how.preflight = true;
  report_outcome(ctx, out, how);
}

// Runs `step` (which returns an Outcome) with its environment changes
// reported in the JSON document.
template <typename Step>
Outcome with_changes(CliContext& ctx, Step step) {
  Outcome out;
  with_env_changes(ctx, [&] {
    out = step();
    return out.code;
  });
  return out;
}

// --plan: the pre-flight checks and the update's plan, printed; nothing is
// written (the identity the checks would store stays in memory, and there
// is no update log). The status is the one the update would end with.
Outcome run_plan(CliContext& ctx) {
  const RunOptions& o = ctx.options;
  Reporting how;
  how.plan = how.preflight = true;
  if (Outcome pending = trial_update_gate(ctx.env); !pending.ok()) {
    report_outcome(ctx, pending, how);
    return pending;
  }
  // Standard output carries the plan alone: what the checks print on the
  // way (their diagnostics, as for -u) goes to standard error, with --json
  // too (standard output is held for the document again afterwards).
  Platform& p = ctx.platform;
  const bool diverted = p.stdout_to_stderr() == 0;
  env_set_commit_dry(ctx.env, true);
  Outcome out = ctx.ops.pre_check(ctx, o.upfw_file);
  how.preflight = !out.ok();
  UpdatePlan plan;
  if (out.ok()) {
    const int r = update_plan_make(ctx, o.upfw_file, &plan);
    if (r != 0) out = Outcome::of(r);
  }
  env_set_commit_dry(ctx.env, false);
  if (diverted) {
    p.restore_stdout();
    if (o.opt_json) p.hold_stdout();
  }
  if (!out.ok()) {
    std::fputs(out.message.c_str(), stderr);
    report_outcome(ctx, out, how);
    return out;
  }
  update_plan_print(ctx.env, o.upfw_file, plan);
  how.made = &plan;
  report_outcome(ctx, Outcome{}, how);
  ctx.ops.hs_env_release(ctx.env);
  return {};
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
Outcome open_image(CliContext& ctx) {
  const RunOptions& o = ctx.options;
  if (!o.opt_list && !o.opt_analysis && !o.opt_upfw && !o.opt_plan) return {};
  // "-" names standard input for -u, --plan and -l (not for -a, which
  // reads its image in more than one pass).
  if (!o.opt_analysis && std::strcmp(o.upfw_file, kStreamPath) == 0) {
    ctx.image.open_stream(o.opt_stream_timeout_s * 1000000);
    return {};
  }
  const int r = ctx.image.open(o.upfw_file);
  if (r == 0) return {};
  const Outcome out = Outcome::of(r);
  report_refusal(ctx, out, false);
  return out;
}

// -a and -u: the pre-flight checks (whose identity commit is reported with
// --json). 0, or the refusal, logged.
Outcome run_preflight(CliContext& ctx) {
  const RunOptions& o = ctx.options;
  const Outcome out = with_changes(ctx, [&] { return ctx.ops.pre_check(ctx, o.upfw_file); });
  if (!out.ok()) report_refusal(ctx, out, true);
  return out;
}

// -l: the image's header listed. 0, or the listing's failure after its line.
Outcome run_list(CliContext& ctx) {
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
  return {r, ""};
}

// -a: the image's components checked and extracted. 0, or the failure, logged.
Outcome run_analysis(CliContext& ctx) {
  const RunOptions& o = ctx.options;
  std::printf("Analysis image %s \n", o.upfw_file);
  const Outcome out = ctx.ops.analysis_img(ctx.image, o.upfw_file);
  Reporting how;
  how.log = !out.ok();
  how.analysis = true;
  report_outcome(ctx, out.ok() ? Outcome{} : out, how);
  return out;
}

// -u after the pre-flight: the update run, watched for the progress line (on
// a terminal, or when asked for), the JSON progress lines and the JSON
// result; its result logged.
Outcome run_update_step(CliContext& ctx, bool had_log) {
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
  const Outcome out = Outcome::of(r);
  Reporting how;
  how.log = how.update = true;
  how.record = watcher.record();
  report_outcome(ctx, out, how);
  return out;
}

// --confirm, and the refusal of -u while a trial boot is pending (before the
// image is opened: the pre-flight may store the identity). 0 or the result.
Outcome run_trial_steps(CliContext& ctx) {
  const RunOptions& o = ctx.options;
  if (o.opt_confirm) {
    HealthReport health;
    const Outcome out = with_changes(
        ctx, [&] { return confirm_trial(ctx.env, o.opt_health_timeout, &health); });
    if (o.opt_json && health.shown()) json_add_confirm(ctx.json, health, out.code);
    if (!out.ok()) {
      json_note_error(ctx.json, JsonErrorKind::option, out.message);
      return out;
    }
  }
  if (!o.opt_upfw) return {};
  const Outcome out = trial_update_gate(ctx.env);
  if (!out.ok()) report_refusal(ctx, out, false);
  return out;
}

// The image actions in their fixed order: the pre-flight (-a, -u), -l, -a, -u.
Outcome run_image_actions(CliContext& ctx) {
  const RunOptions& o = ctx.options;
  // An update always ends by writing the log: the log of an earlier run is
  // removed before anything of this run is written (the identity the
  // pre-flight checks may store included), so that a run that ends without
  // its own log (killed, power cut, a log that cannot be written) never
  // leaves an earlier result in its place.
  const bool had_log = o.opt_upfw && upfw_log_remove(ctx.platform);
  Outcome out;
  if ((o.opt_analysis || o.opt_upfw) && !(out = run_preflight(ctx)).ok()) return out;
  if (o.opt_list && !(out = run_list(ctx)).ok()) return out;
  if (o.opt_analysis && !(out = run_analysis(ctx)).ok()) return out;
  if (!o.opt_upfw) {
    ctx.ops.hs_env_release(ctx.env);
    return {};
  }
  return run_update_step(ctx, had_log);
}

Outcome run_actions(CliContext& ctx, int argc, char** argv) {
  // One writer at a time, from before the environment is read to the end
  // (the update log of the run in progress is not touched either).
  EnvWriterLock lock(ctx.platform);
  if (options_may_write(argc, argv) && lock.acquire() == EnvWriterLock::kRefused) {
    json_note_error(ctx.json, JsonErrorKind::busy,
                    "another update is writing the flash or the boot environment; nothing done\n");
    return {kWriterBusyStatus, ""};
  }
  // A failed load is reported by the loader; the store then refuses every
  // lookup and change, and the image actions do not need it.
  ctx.ops.hs_env_load(ctx.env);
  if (scan_options(ctx, argc, argv) != 0) return {-1, ""};
  if (Outcome out = run_trial_steps(ctx); !out.ok()) return out;
  OpenImageGuard open_image_guard{ctx.image};
  if (Outcome refused = open_image(ctx); !refused.ok()) return refused;
  if (ctx.options.opt_plan) return run_plan(ctx);
  return run_image_actions(ctx);
}

// The end of every run: the failure noted for the documents, the last JSON
// progress line and the JSON document.
void report_end(CliContext& ctx, const Outcome& end) {
  const RunOptions& o = ctx.options;
  const int r = end.code;
  if (r != 0 && !json_error_noted(ctx.json)) {
    json_note_error(ctx.json, JsonErrorKind::run, end.message);
  }
  if (o.opt_progress == kProgressJson) {
    ctx.progress.use(progress_fd(o));
    write_progress_result(ctx.platform, ctx.progress, r,
                          json_error_noted(ctx.json) ? json_error_text(ctx.json) : end.message);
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
  const Outcome end = run_actions(ctx, argc, argv);
  report_end(ctx, end);
  return end.code;
}

}  // namespace upd

// The context of one run as the command line sees it: the run's context
// (engine/run_context.h: platform, environment, image, flash counters,
// watcher) with what only the command line holds, the parsed options, the
// JSON report, the JSON progress lines and the table of operations it
// calls. The program's entry
// (cli/run.cpp) makes one per run and hands it down by reference to the
// option scan and the run's steps; the engine gets it as its RunContext.
#pragma once

#include "cli/cli_ops.h"
#include "cli/json_report.h"
#include "cli/options.h"
#include "cli/run_watch.h"
#include "engine/run_context.h"

namespace upd {

struct CliContext : RunContext {
  // As RunContext, with the table `ops` (copied).
  CliContext(Platform& platform, BootEnv& env, UpdateImage& image, FlashCounts& flash,
             const CliOps& ops)
      : RunContext(platform, env, image, flash), ops(ops) {}

  RunOptions options;        // what the command line asked for (scan_options fills it)
  JsonReport json;           // the --json document and the failure it reports
  ProgressChannel progress;  // the JSON progress lines (--progress=json)
  const CliOps ops;          // what the scan and the run sequence call
};

}  // namespace upd

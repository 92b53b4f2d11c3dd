// The context of one run of the program, as the engine sees it: made once
// by the program's entry (cli/run.cpp) and handed down by reference to the
// pre-flight checks, the plan, the update run, the writer and the
// verifier, which reach nothing of the run in any other way. It holds
//   - the platform every request to the operating system goes to;
//   - the run's boot environment (which reaches the flash through the same
//     platform and counts its commits in the same flash counters);
//   - the run's image (image/update_image.h: opened once by the entry, with
//     what was read and checked of it);
//   - the run's flash counters (what the writer and the commits did);
//   - who watches the update run (progress, the JSON result), or nobody.
// The command line's context (cli/cli_context.h) is this one with the
// parsed options, the JSON report and the command line's operations added.
// The rooms below the engine take the part they need: the environment
// store takes the BootEnv, the image readers the UpdateImage (or an image source) or the
// Platform, the commands the BootEnv.
#pragma once

#include "common/flash_counts.h"
#include "common/run_events.h"
#include "env/boot_env.h"
#include "image/update_image.h"
#include "platform/platform.h"

namespace upd {

struct RunContext {
  // All four must outlive the context; `env` and `image` work on `platform`.
  RunContext(Platform& platform, BootEnv& env, UpdateImage& image, FlashCounts& flash)
      : platform(platform), env(env), image(image), flash(flash) {}
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  Platform& platform;
  BootEnv& env;
  UpdateImage& image;
  FlashCounts& flash;
  // The watcher of the update run; nullptr: nobody watches.
  RunWatcher* watcher = nullptr;
};

}  // namespace upd

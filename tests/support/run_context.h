// A run context of its own for a test that made its own environment: no
// image held, the environment's flash counters, nobody watching (what the
// program's entry hands the engine before an update begins).
#pragma once

#include "engine/run_context.h"
#include "env/boot_env.h"
#include "image/update_image.h"

namespace upd::test {

struct TestRun {
  explicit TestRun(BootEnv& env)
      : image(env.platform()), ctx(env.platform(), env, image, env.flash_counts()) {}
  TestRun(const TestRun&) = delete;
  TestRun& operator=(const TestRun&) = delete;

  UpdateImage image;
  RunContext ctx;
};

}  // namespace upd::test

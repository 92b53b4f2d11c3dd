// Test fixture of the tests that work on a built virtual camera: the test
// makes the camera (again, when it needs another one) and runs the program
// on it, in process or as update-sim.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/sim_camera.h"
#include "support/test_util.h"

namespace upd::test {

// update-sim with `args` on the camera whose files are under `root`.
inline RunResult run_update_sim(const std::string& root, const std::vector<std::string>& args,
                                const std::string& cwd = "") {
  return run_program(UPDATE_SIM_BIN, args, {{"UPDATE_SIM_ROOT", root}}, cwd);
}

class CameraFixture : public ::testing::Test {
 protected:
  // Builds the camera from `config` and makes it the platform; the camera
  // made before, if any, goes first.
  void make_camera(const CameraSpec& config) {
    cam_.reset();
    cam_ = std::make_unique<SimCamera>(config);
  }
  // update-sim with `args` on the camera.
  RunResult run(const std::vector<std::string>& args) const {
    return run_update_sim(cam_->root(), args);
  }
  // The environment of the camera, and the run context on it.
  BootEnv& env() const { return cam_->env(); }
  RunContext& run() const { return cam_->run(); }

  std::unique_ptr<SimCamera> cam_;
};

}  // namespace upd::test

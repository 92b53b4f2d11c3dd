// Test fixture of the update engine's tests: a virtual camera in a fresh
// directory, installed as the platform for the length of one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/sim/sim_platform.h"
#include "support/capture.h"
#include "support/test_util.h"

namespace upd::test {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { boot(); }
  void TearDown() override { set_platform(previous_); }

  // (Re)starts the camera on the files under the root, as they are now.
  void boot() {
    Platform* old = set_platform(nullptr);
    sim_ = std::make_unique<SimPlatform>(dir_.path());
    set_platform(sim_.get());
    if (!booted_) previous_ = old;
    booted_ = true;
  }

  // The host path of a camera path.
  std::string host(const std::string& camera_path) const { return dir_.path() + camera_path; }
  void put(const std::string& camera_path, const std::string& content) {
    write_file(host(camera_path), content);
  }
  std::string get(const std::string& camera_path) const { return read_file(host(camera_path)); }
  std::string commands() const { return get("/sim/commands.log"); }
  // Fault rules, effective at once.
  void faults(const std::string& rules) {
    put("/sim/faults", rules);
    sim_->reload_faults();
  }

  // Standard output and standard error of `body`.
  template <typename F>
  void capture(F&& body, std::string* out, std::string* err) {
    Captured c = capture_output(std::forward<F>(body));
    *out = std::move(c.out);
    *err = std::move(c.err);
  }

  TempDir dir_;
  std::unique_ptr<SimPlatform> sim_;
  Platform* previous_ = nullptr;
  bool booted_ = false;
};

}  // namespace upd::test

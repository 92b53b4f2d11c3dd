// Test fixture of the update engine's tests: a virtual camera in a fresh
// directory, installed as the platform for the length of one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/capture.h"
#include "support/sim_camera.h"
#include "support/test_util.h"

namespace upd::test {

class EngineFixture : public ::testing::Test {
 protected:
  // The host path of a camera path.
  std::string host(const std::string& camera_path) const { return cam_.path(camera_path); }
  void put(const std::string& camera_path, const std::string& content) {
    write_file(host(camera_path), content);
  }
  std::string get(const std::string& camera_path) const { return read_file(host(camera_path)); }
  // The environment of the fixture's camera, and the run context on it.
  BootEnv& env() { return cam_.env(); }
  RunContext& run() { return cam_.run(); }
  std::string commands() const { return get("/sim/commands.log"); }
  // Fault rules, effective at once.
  void faults(const std::string& rules) { cam_.set_faults(rules); }

  // Standard output and standard error of `body`.
  template <typename F>
  void capture(F&& body, std::string* out, std::string* err) {
    Captured c = capture_output(std::forward<F>(body));
    *out = std::move(c.out);
    *err = std::move(c.err);
  }

  BareCamera cam_;
};

}  // namespace upd::test

// A virtual camera for the tests of trial boots: ready to update from slot
// 1 with the image in place, run as update-sim, read back by the boot
// loader's own reading of the environment, rebooted by its boot loader.
#pragma once

#include <string>
#include <vector>

#include "platform/sim/boot_loader_env.h"
#include "support/test_util.h"
#include "support/update_run_fixture.h"

namespace upd::test {

// A camera ready to update from slot 1, with the image in place and, when
// `limit` is not empty, the variable bootlimit.
struct TrialCamera : UpdateCamera {
  explicit TrialCamera(const std::string& limit = "3") : TrialCamera(camera_config(limit)) {}
  explicit TrialCamera(const CameraSpec& config) : UpdateCamera(config) {
    put_image(update_image_spec());
    clear_logs();
  }
  static CameraSpec camera_config(const std::string& limit) {
    CameraSpec config = update_camera_spec(1);
    if (!limit.empty()) config.env.push_back("bootlimit=" + limit);
    return config;
  }
  RunResult run(const std::vector<std::string>& args) const {
    return run_program(UPDATE_SIM_BIN, args, {{"UPDATE_SIM_ROOT", root()}});
  }
  // The entries the boot loader would boot with now.
  std::vector<std::string> booted() const {
    const bootenv::Copy a = bootenv::read_copy(device_bytes("env1"));
    const bootenv::Copy b = bootenv::read_copy(device_bytes("env2"));
    return bootenv::booted_entries(a, b, bootenv::choose(a, bootenv::kNand, b, bootenv::kNand));
  }
  std::string get(const std::string& name) const {
    return bootenv::value_of(booted(), name).value_or("<unset>");
  }
  // Reboots (the watchdog resets every boot of `failing_slot`, 0: none) and
  // returns the lines the boot loader logged.
  std::vector<std::string> reboot(int failing_slot = 0) {
    set_faults(failing_slot == 0 ? "" : "boot " + std::to_string(failing_slot) + "\n");
    write("/sim/boot.log", "");
    EXPECT_EQ(sim().run_command("reboot"), 0);
    set_faults("");
    return lines_of(read("/sim/boot.log"));
  }
  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
      const size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return lines;
  }
};

}  // namespace upd::test

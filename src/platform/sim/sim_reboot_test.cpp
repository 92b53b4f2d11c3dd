// The virtual camera's reboot: the kernel command line follows the boot
// environment as the boot loader chooses it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sim_camera.h"
#include "platform/sim/boot_loader_env.h"

namespace upd::test {
namespace {

std::string copy_image(const std::vector<std::string>& entries, uint8_t flag) {
  return bootenv::make_copy(entries, flag).value_or("");
}

TEST(SimReboot, KernelCommandLineFollowsTheChosenCopy) {
  struct Case {
    bool nor;
    uint8_t flag0, flag1;
    bool damage0;
    std::string cmdline;
  };
  const Case cases[] = {
      {false, 5, 6, false, "ubi.mtd=fs2\n"},    // NAND: the higher counter
      {false, 6, 5, false, "ubi.mtd=fs1\n"},
      {false, 255, 0, false, "ubi.mtd=fs2\n"},  // 0 is newer than 255
      {true, 0, 1, false, "ubi.mtd=fs2\n"},     // NOR: the active copy
      {true, 1, 0, false, "ubi.mtd=fs1\n"},
      {false, 9, 1, true, "ubi.mtd=fs2\n"},     // the only valid copy
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.flag0) + "/" + std::to_string(c.flag1));
    CameraSpec config;
    config.env_erased = true;
    if (c.nor) config.use_nor_env();
    SimCamera cam(config);
    std::string copy0 = copy_image({"bootargs=ubi.mtd=fs1"}, c.flag0);
    if (c.damage0) copy0[100] ^= 1;
    cam.put_device_bytes("env1", 0, copy0);
    cam.put_device_bytes("env2", 0, copy_image({"bootargs=ubi.mtd=fs2"}, c.flag1));
    EXPECT_EQ(cam.sim().run_command("reboot"), 0);
    EXPECT_EQ(cam.read("/proc/cmdline"), c.cmdline);
    EXPECT_EQ(cam.command_log(), std::vector<std::string>{"reboot"});
  }
}

TEST(SimReboot, WithoutAValidCopyTheKernelGetsNoArguments) {
  CameraSpec config;
  config.env_erased = true;
  SimCamera cam(config);
  EXPECT_EQ(cam.sim().run_command("reboot"), 0);
  EXPECT_EQ(cam.read("/proc/cmdline"), "\n");
}

}  // namespace
}  // namespace upd::test

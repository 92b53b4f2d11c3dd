// The slot switch and the target slot's kernel partition: a slot whose
// first pages are erased, or that cannot be read, is refused like a marked
// slot; the running slot is switched to as always. Run as the operator runs
// it (update-sim on a virtual camera) and judged on the flash by the
// virtual camera's own boot loader model: which slot comes up next.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/sim/boot_loader_env.h"
#include "platform/sim/camera_builder.h"
#include "support/camera_fixture.h"
#include "support/help_text.h"
#include "support/test_util.h"

namespace upd::test {
namespace {

std::string bootargs(int slot) {
  return "mem=256M console=ttyAMA0,115200 ubi.mtd=fs" + std::to_string(slot) +
         " root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc";
}
std::string bootcmd(int slot) {
  return "nand read 0x82000000 ker" + std::to_string(slot) + " 0x400000; bootm 0x82000000";
}
constexpr uint32_t kPage = 2048;
constexpr uint32_t kBlock = 524288;  // the default camera's erase block

// The slot the boot loader starts at the next boot, read from the two
// environment devices with the boot loader's own code; -1 when none.
int next_boot_slot(const SimCamera& cam) {
  const bootenv::Copy env1 = bootenv::read_copy(cam.device_bytes("env1"));
  const bootenv::Copy env2 = bootenv::read_copy(cam.device_bytes("env2"));
  const int chosen = bootenv::choose(env1, cam.config().part("env1")->type, env2,
                                     cam.config().part("env2")->type);
  const bootenv::BootRun run = bootenv::boot_once(bootenv::booted_entries(env1, env2, chosen));
  return bootenv::booted_slot(run.bootargs);
}

std::string refusal(const std::string& why) {
  return why + "; nothing changed\nswitch system faild.\n";
}
std::string no_kernel(int slot) {
  const std::string n = std::to_string(slot);
  return refusal("Error: slot " + n + " (ker" + n + "/fs" + n + ") holds no kernel: the first " +
                 "pages of ker" + n + " are erased");
}
std::string unchecked(int slot, const std::string& why) {
  const std::string n = std::to_string(slot);
  return refusal("Error: slot " + n + " (ker" + n + "/fs" + n +
                 ") cannot be checked for a kernel: " + why);
}

class SwitchKernel : public CameraFixture {};

TEST_F(SwitchKernel, SlotWithoutAKernelIsRefusedAndTheCameraBootsAsBefore) {
  using Setup = std::function<void(CameraSpec&)>;
  using After = std::function<void(SimCamera&)>;
  auto erased = [](const char* part) {
    return [part](CameraSpec& c) { c.part(part)->data.clear(); };
  };
  auto bad = [](std::vector<uint32_t> blocks, bool kernel) {
    return [blocks, kernel](CameraSpec& c) {
      c.part("ker2")->bad = blocks;
      if (!kernel) c.part("ker2")->data.clear();
    };
  };
  auto geometry = [](uint32_t page, uint32_t oob, bool kernel = true) {
    return [page, oob, kernel](CameraSpec& c) {
      c.part("ker2")->writesize = page;
      c.part("ker2")->oobsize = oob;
      if (!kernel) c.part("ker2")->data.clear();
    };
  };
  // The kernel's first byte on page `page` of ker2, the pages before erased.
  auto kernel_on_page = [](uint32_t page) {
    return [page](SimCamera& cam) {
      cam.put_device_bytes("ker2", 0, std::string(kBlock, '\xFF'));
      cam.put_device_bytes("ker2", uint64_t{page} * kPage, "\x27");
    };
  };
  auto mtd_table = [](std::string from, std::string to) {
    return [from, to](SimCamera& cam) {
      std::string t = cam.read("/proc/mtd");
      t.replace(t.find(from), from.size(), to);
      cam.write("/proc/mtd", t);
    };
  };
  struct Case {
    const char* name;
    Setup setup;
    After after;         // after the camera is built
    std::string faults;  // ROOT/sim/faults
    int running;         // the slot in /proc/cmdline (0: none)
    const char* slot;    // -S's argument
    std::string err;     // empty: switched
  };
  const Setup none = [](CameraSpec&) {};
  const After as_built = [](SimCamera&) {};
  const Case cases[] = {
      {"kernel present", none, as_built, "", 1, "2", ""},
      {"kernel erased", erased("ker2"), as_built, "", 1, "2", no_kernel(2)},
      {"erased, first block bad", bad({0}, false), as_built, "", 1, "2", no_kernel(2)},
      {"erased, first two blocks bad", bad({0, 1}, false), as_built, "", 1, "2", no_kernel(2)},
      {"kernel behind a bad first block", bad({0}, true), as_built, "", 1, "2", ""},
      {"4096-byte pages, kernel present", geometry(4096, 200), as_built, "", 1, "2", ""},
      {"4096-byte pages, erased", geometry(4096, 200, false), as_built, "", 1, "2", no_kernel(2)},
      {"geometry the writer does not know", geometry(4096, 224), as_built, "", 1, "2",
       unchecked(2, "/dev/mtd4 is no NAND flash of a known geometry")},
      {"kernel on the second page", none, kernel_on_page(1), "", 1, "2", ""},
      {"kernel on the fourth page", none, kernel_on_page(3), "", 1, "2", ""},
      {"first four pages erased", none, kernel_on_page(4), "", 1, "2", no_kernel(2)},
      {"every block bad", bad({0, 1, 2, 3, 4, 5, 6, 7}, false), as_built, "", 1, "2",
       unchecked(2, "/dev/mtd4 has no good erase block")},
      {"page read fails", none, as_built, "pread /dev/mtd4 errno=EIO\n", 1, "2",
       unchecked(2, "reading /dev/mtd4 at 0x0 failed: Input/output error")},
      {"page read fails behind a bad block", bad({0}, true), as_built,
       "pread /dev/mtd4 errno=EBADMSG\n", 1, "2",
       unchecked(2, "reading /dev/mtd4 at 0x80000 failed: Bad message")},
      {"page read comes short", none, as_built, "pread /dev/mtd4 short=100\n", 1, "2",
       unchecked(2, "reading /dev/mtd4 at 0x0 came short")},
      {"bad-block query fails", none, as_built, "badblock /dev/mtd4 errno=EIO\n", 1, "2",
       unchecked(2, "the bad-block query of /dev/mtd4 failed: Input/output error")},
      {"device cannot be opened", none, as_built, "open /dev/mtd4 errno=EACCES\n", 1, "2",
       unchecked(2, "opening /dev/mtd4 failed: Permission denied")},
      {"geometry request fails", none, as_built, "getinfo /dev/mtd4 errno=EIO\n", 1, "2",
       unchecked(2, "the geometry request of /dev/mtd4 failed: Input/output error")},
      {"partition not listed", none, mtd_table("\"ker2\"", "\"ker2_old\""), "", 1, "2",
       unchecked(2, "/proc/mtd lists no partition ker2")},
      {"partition table unreadable", none, as_built, "open /proc/mtd errno=EACCES\n", 1, "2",
       unchecked(2, "reading /proc/mtd failed: Permission denied")},
      // The running slot booted from its kernel: not read, switched as always.
      {"running slot, kernel erased", erased("ker1"), as_built, "pread /dev/mtd3 errno=EIO\n", 1,
       "1", ""},
      // Without a running slot on the kernel command line both are checked.
      {"no running slot, kernel erased", erased("ker1"), as_built, "", 0, "1", no_kernel(1)},
      {"no running slot, kernel present", none, as_built, "", 0, "1", ""},
      {"slot 1 erased, from slot 2", erased("ker1"), as_built, "", 2, "1", no_kernel(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CameraSpec config;
    config.slot = c.running;
    // The boot strings name the running slot (slot 1 when none runs).
    const int named = c.running == 0 ? 1 : c.running;
    config.env = {"bootargs=" + bootargs(named), "bootcmd=" + bootcmd(named)};
    c.setup(config);
    make_camera(config);
    c.after(*cam_);
    cam_->set_faults(c.faults);
    cam_->clear_logs();
    const std::string env = cam_->device_bytes("env1") + cam_->device_bytes("env2");
    const std::string cmdline = cam_->read("/proc/cmdline");
    const int before = next_boot_slot(*cam_);
    ASSERT_EQ(before, named);

    const RunResult r = run({"-S", c.slot});
    const int target = c.slot[0] - '0';
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, "\tFilesys will switch to fs" + std::string(c.slot) + " after reboot!\n");
      EXPECT_EQ(next_boot_slot(*cam_), target);
      // A switch to the slot named already commits nothing (no sync).
      std::vector<std::string> commands = {"sleep 3000000", "reboot"};
      if (target != named) commands.insert(commands.begin(), {"sync", "sync"});
      EXPECT_EQ(cam_->command_log(), commands);
      EXPECT_EQ(cam_->read("/proc/cmdline"), bootargs(target) + "\n");  // came up on it
      continue;
    }
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, kHelpText);
    EXPECT_EQ(next_boot_slot(*cam_), before);
    EXPECT_TRUE(cam_->device_bytes("env1") + cam_->device_bytes("env2") == env);
    EXPECT_TRUE(cam_->flash_log().empty());
    EXPECT_TRUE(cam_->command_log().empty());  // no reboot
    EXPECT_EQ(cam_->read("/proc/cmdline"), cmdline);
  }
}

}  // namespace
}  // namespace upd::test

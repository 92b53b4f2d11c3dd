// The update run and the boot strings' slot: where the run reads and writes
// the slot digit, and the "slot_incomplete" mark that keeps the slot switch
// away from a slot the run began and did not finish.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/update_run_fixture.h"

namespace upd::test {
namespace {

// The slot digit is read and written only in slot words: the first
// "ker1"/"ker2" standing as a word of its own in bootcmd, the first
// "=fs1"/"=fs2" not followed by a letter, digit or underscore in bootargs.
// Boot strings that name no slot are refused before anything is touched.
TEST(UpdateRunSlotWords, OnlySlotWordsAreReadAndRewritten) {
  const std::string args = bootargs_for_slot(1);
  struct Case {
    std::string bootargs, bootcmd;
    int code;
    std::string err;                            // of a refusal
    std::string bootargs_after, bootcmd_after;  // of a success
  };
  const Case cases[] = {
      {args,
       "setenv kerneladdr 0x82000000; nand read ${kerneladdr} ker1 0x400000; bootm ${kerneladdr}",
       0, "", bootargs_for_slot(2),
       "setenv kerneladdr 0x82000000; nand read ${kerneladdr} ker2 0x400000; bootm ${kerneladdr}"},
      {"ubi.mtd=fs1", "ker1", 0, "", "ubi.mtd=fs2", "ker2"},
      {"=fs1 x=fs2", "ker1;bootm", 0, "", "=fs2 x=fs2", "ker2;bootm"},
      // The running-slot check reads the slot word, not the first "=fs".
      {"a=fs2x b=fs2_c c=fs21 ubi.mtd=fs1,ro", "kernel_ker2 ker21 ker1.img", 0, "",
       "a=fs2x b=fs2_c c=fs21 ubi.mtd=fs2,ro", "kernel_ker2 ker21 ker2.img"},
      {"ubi.mtd=fs10 root=ubi0:rootfs", kBootcmdKer1, -4,
       "cmdline: ubi.mtd=fs10 root=ubi0:rootfs \nbootargs not find fs, maybe NFS!\n", "", ""},
      {"ubi.mtd=fs1_a", kBootcmdKer1, -4,
       "cmdline: ubi.mtd=fs1_a \nbootargs not find fs, maybe NFS!\n", "", ""},
      {args, "setenv kerneladdr 0x82000000; bootm ${kerneladdr}", -4, " bootcmd is null!\n", "", ""},
      {args, "nand read 0x82000000 myker1 0x400000", -4, " bootcmd is null!\n", "", ""},
      {args, "nand read 0x82000000 ker3 0x400000", -4, " bootcmd is null!\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bootargs + " | " + c.bootcmd);
    CameraSpec config = update_camera_spec(1);
    config.env[0] = "bootargs=" + c.bootargs;
    config.env[1] = "bootcmd=" + c.bootcmd;
    UpdateCamera cam(config);
    cam.put_image(update_image_spec());
    const std::vector<std::string> before = all_devices(cam);
    const UpdateOutput r = cam.run_update();
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    if (c.code != 0) {
      expect_refused_untouched(cam, r, before);
      continue;
    }
    const EnvCopy env = cam.flash_env();
    EXPECT_EQ(env.get("bootargs"), c.bootargs_after);
    EXPECT_EQ(env.get("bootcmd"), c.bootcmd_after);
    EXPECT_EQ(env.get("slot_incomplete"), "<unset>");
    EXPECT_TRUE(cam.device_bytes("ker2") == cam.expected_device(UPFW_KER, "ker2"));
  }
}

// Flash operations from the run's log: how many erases of the first
// environment copy come before the first operation on `dev`, and in all.
struct EnvErases {
  size_t before_dev = 0;
  size_t total = 0;
};
EnvErases env_erases(const UpdateCamera& cam, const std::string& dev) {
  EnvErases e;
  bool dev_seen = false;
  for (const std::string& op : cam.flash_log()) {
    dev_seen = dev_seen || op.find(" " + dev + " ") != std::string::npos;
    if (op.rfind("erase /dev/mtd1 ", 0) != 0) continue;
    ++e.total;
    if (!dev_seen) ++e.before_dev;
  }
  return e;
}

// What the mark costs: it rides on the record commit of a rewritten
// bootloader, which comes before the kernel's erase; without one the run
// commits it by itself (one commit more: each copy erased once more).
// Either way exactly one commit precedes the first operation on the slot.
TEST(UpdateRunSlotMark, OneCommitBeforeTheSlotIsTouchedAndItRidesWhereItCan) {
  struct Case {
    const char* what;
    bool bootloader;  // the image carries a newer bootloader
    size_t commits;   // environment commits of the whole run
  };
  const Case cases[] = {
      {"bootloader rewritten: the mark rides on its record", true, 5},
      {"no bootloader: the mark has its own commit", false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateCamera cam(update_camera_spec(1));
    ImageSpec image = update_image_spec();
    if (!c.bootloader) component_of(image, UPFW_BLD)->data.clear();
    cam.put_image(image);
    const UpdateOutput r = cam.run_update();
    ASSERT_EQ(r.code, 0) << r.err;
    const EnvErases e = env_erases(cam, cam.device("ker2"));
    EXPECT_EQ(e.before_dev, 1u);
    EXPECT_EQ(e.total, c.commits);
    EXPECT_EQ(cam.flash_env().get("slot_incomplete"), "<unset>");
  }
}

// When the mark cannot be stored, the run stops before the slot (or
// anything else) is touched: 0x211, the code of a kernel record that cannot
// be committed, with a line naming the mark.
TEST(UpdateRunSlotMark, MarkThatCannotBeStoredStopsTheRunUntouched) {
  const std::string cannot = "Error: cannot mark slot 2 incomplete; nothing of it erased\n";
  struct Case {
    const char* what;
    std::string faults;
    bool full_env;  // the data area has 18 bytes left; the mark needs 19
    std::string err;
  };
  const Case cases[] = {
      {"environment copy not writable", "open /dev/mtd2 errno=EACCES", false,
       "Can't open /dev/mtd2: Permission denied\nError: can't write fw_env to flash\n" + cannot},
      {"no room for the mark", "", true,
       "Error: environment overflow, \"slot_incomplete\" not changed\n" + cannot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CameraSpec config = update_camera_spec(1);
    if (c.full_env) {
      size_t used = 0;
      for (const std::string& e : config.env) used += e.size() + 1;
      const size_t data_area = 0x40000 - 5;
      config.env.push_back("pad=" + std::string(data_area - 18 - used - 5, 'p'));
    }
    UpdateCamera cam(config);
    ImageSpec image = update_image_spec();
    component_of(image, UPFW_BLD)->data.clear();  // no record commit before the slot
    cam.put_image(image);
    if (!c.faults.empty()) cam.set_faults(c.faults);
    const std::vector<std::string> before = all_devices(cam);
    const UpdateOutput r = cam.run_update();
    EXPECT_EQ(r.code, 0x211);
    EXPECT_EQ(r.err, c.err);
    expect_refused_untouched(cam, r, before);
  }
}

// The message -S gives for a slot an update left incomplete.
std::string refusal(int slot) {
  const std::string d = std::to_string(slot);
  return "Error: slot " + d + " (ker" + d + "/fs" + d +
         ") is incomplete: an update stopped while writing it and must install it first; "
         "nothing changed\nswitch system faild.\n";
}

// A run that stops after the slot's first erase, for any reason, leaves
// the slot marked and the boot strings naming the running slot; -S to it is
// refused with nothing written and no reboot, --show and --json show the
// mark; a complete update then clears it and -S works again. A run that
// stops before the slot is touched leaves no mark.
TEST(UpdateRunSlotMark, StoppedRunLeavesTheSlotMarkedUntilAnUpdateCompletes) {
  struct Case {
    const char* what;
    std::string faults;
    int status;  // exit status of the stopped run
    bool marked;
  };
  const Case cases[] = {
      {"kernel page write fails", "pwrite /dev/mtd4 errno=EIO\n", 0x0A, true},
      {"root filesystem page write fails", "pwrite /dev/mtd6 errno=EIO\n", 0x0A, true},
      {"AI read-back fails", "pread /dev/mtd10 errno=EIO\n", 0x8C, true},
      // Five commits erase each copy once: the product identity the
      // pre-flight checks store, and the records of uboot (with the mark),
      // ker2, fs2 and ai; the sixth, the switch, fails.
      {"boot strings cannot be committed", "erase /dev/mtd1 after=5\nerase /dev/mtd2 after=5\n",
       18, true},
      {"bootloader write fails, slot untouched", "pwrite /dev/mtd0 errno=EIO\n", 0x0A, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateCamera cam(update_camera_spec(1));
    cam.put_image(update_image_spec());
    const std::map<std::string, std::string> env = {{"UPDATE_SIM_ROOT", cam.root()}};
    cam.set_faults(c.faults);
    RunResult r = run_program(UPDATE_SIM_BIN, {"-u"}, env);
    EXPECT_EQ(r.status, c.status) << r.err;
    cam.set_faults("");
    EnvCopy flash = cam.flash_env();
    EXPECT_EQ(flash.get("bootargs"), bootargs_for_slot(1));
    EXPECT_EQ(flash.get("slot_incomplete"), c.marked ? "2" : "<unset>");

    cam.clear_logs();
    const std::vector<std::string> before = all_devices(cam);
    r = run_program(UPDATE_SIM_BIN, {"-S", "2"}, env);
    if (c.marked) {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, refusal(2));
      EXPECT_TRUE(all_devices(cam) == before);
      EXPECT_EQ(cam.flash_log(), std::vector<std::string>{});
      EXPECT_EQ(cam.command_log(), std::vector<std::string>{});
      r = run_program(UPDATE_SIM_BIN, {"--show"}, env);
      EXPECT_NE(r.out.find("ker2/fs2:(incomplete: an update must install it before -S 2)\n"),
                std::string::npos)
          << r.out;
      r = run_program(UPDATE_SIM_BIN, {"--json", "-v", "--show"}, env);
      const nlohmann::json doc = nlohmann::json::parse(r.out);
      EXPECT_EQ(doc["version"]["incomplete_slots"], nlohmann::json::array({2}));
      EXPECT_EQ(doc["show"]["incomplete_slots"], nlohmann::json::array({2}));
      r = run_program(UPDATE_SIM_BIN, {"-v"}, env);
      EXPECT_EQ(r.out.find("incomplete"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(cam.read("/proc/cmdline"), cmdline_for_slot(2));
      continue;
    }

    // A complete update installs slot 2 and clears the mark in the
    // switching commit; -S works again.
    r = run_program(UPDATE_SIM_BIN, {"-u"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    flash = cam.flash_env();
    EXPECT_EQ(flash.get("slot_incomplete"), "<unset>");
    EXPECT_EQ(flash.get("bootargs"), bootargs_for_slot(2));
    r = run_program(UPDATE_SIM_BIN, {"-S", "2"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cam.read("/proc/cmdline"), cmdline_for_slot(2));
  }
}

}  // namespace
}  // namespace upd::test

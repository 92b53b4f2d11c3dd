// The boot configuration commands, run as the operator runs them: the
// update-sim program on a virtual camera, then the flash read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/option_tables.h"
#include "common/crc32.h"
#include "env/env_store.h"
#include "support/help_text.h"
#include "env/fw_records.h"
#include "image/image_builder.h"
#include "image/img_format.h"
#include "support/env_copy.h"
#include "support/camera_fixture.h"
#include "support/test_util.h"
#include "platform/sim/boot_loader_env.h"

namespace upd::test {
namespace {

const std::string kBootargs1 =
    "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs "
    "init=/linuxrc";
const std::string kBootcmd1 = "nand read 0x82000000 ker1 0x400000; bootm 0x82000000";


CameraSpec camera_with_env(std::vector<std::string> env) {
  CameraSpec config;
  config.env = std::move(env);
  return config;
}

// The record of a firmware partition as an environment entry (45.8.0.1).
std::string record_line(const char* part) {
  return bootenv::record_entry(part, 0x2D080001, 10240, 0x07E70101);
}

// An update image with only a root filesystem of platform 45.
std::string fs_only_image() {
  ImageSpec config;
  config.components = {{UPFW_FS, "rootfs", 0x2D080203, 0x07E70A1A, 0, 0, true,
                        std::vector<uint8_t>(3000, 0x5A)}};
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_TRUE(build_image(config, &image, &error)) << error;
  return std::string(image.begin(), image.end());
}

class CommandLine : public CameraFixture {
 protected:
  // update-sim with `args`, the camera's logs cleared first.
  RunResult run(const std::vector<std::string>& args) {
    cam_->clear_logs();
    return CameraFixture::run(args);
  }
  EnvCopy copy(int n) const { return parse_env_copy(cam_->device_bytes(n == 0 ? "env1" : "env2")); }
  std::string env_bytes() const { return cam_->device_bytes("env1") + cam_->device_bytes("env2"); }
};

// Each setter stores its variable at the end of the list, in both copies,
// with a valid CRC and the next counter values (env1 is current).
TEST_F(CommandLine, EverySetterCommitsItsVariableToBothCopies) {
  struct Case {
    std::vector<std::string> args;
    std::string variable, value;
  };
  const Case cases[] = {
      {{"-N", "QV123456"}, "sn", "QV123456"},
      {{"--sn=QV9"}, "sn", "QV9"},
      {{"-C", "console=ttyS0 ubi.mtd=fs2"}, "bootargs", "console=ttyS0 ubi.mtd=fs2"},
      {{"--bootargs", "root=/dev/nfs"}, "bootargs", "root=/dev/nfs"},
      {{"--bootcmd", "nand read ker2; bootm"}, "bootcmd", "nand read ker2; bootm"},
      {{"-D", "300"}, "bootdelay", "44"},
      {{"-D", "0x0A"}, "bootdelay", "10"},
      {{"-D", "soon"}, "bootdelay", "0"},
      {{"--delay", "-1"}, "bootdelay", "255"},
      {{"--pri_file", "uImage.bin"}, "bootfile", "uImage.bin"},
      {{"--serverip", "192.168.1.10"}, "serverip", "192.168.1.10"},
      {{"-E", "00:11:22:33:44:55"}, "ethaddr", "00:11:22:33:44:55"},
      {{"--eth0_ip", ""}, "ipaddr", ""},
      {{"--eth0_mask", "255.255.255.0"}, "netmask", "255.255.255.0"},
      {{"--eth0_gw", "192.168.1.1"}, "gateway", "192.168.1.1"},
      {{"-W", "66:77:88:99:aa:bb"}, "wifimac", "66:77:88:99:aa:bb"},
      {{"--wifi0_ip", "10.0.0.2"}, "wifiip", "10.0.0.2"},
      {{"--wifi0_mask", "255.0.0.0"}, "wifinm", "255.0.0.0"},
      {{"--wifi0_gw", "10.0.0.1"}, "wifigw", "10.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    make_camera(camera_with_env({"bootdelay=5", "sn=old"}));
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const EnvCopy current = copy(0), other = copy(1);
    EXPECT_TRUE(current.valid);
    EXPECT_TRUE(other.valid);
    EXPECT_EQ(current.flag, 3);
    EXPECT_EQ(other.flag, 2);
    EXPECT_EQ(current.entries, other.entries);
    ASSERT_FALSE(current.entries.empty());
    EXPECT_EQ(current.entries.back(), c.variable + "=" + c.value);
    EXPECT_EQ(current.get(c.variable), c.value);
    EXPECT_EQ(cam_->command_log(), (std::vector<std::string>{"sync", "sync"}));
  }
}

TEST_F(CommandLine, BootTextOf511CharactersIsStoredWhole) {
  make_camera(CameraSpec());
  const std::string text(511, 'b');
  const RunResult r = run({"--bootargs", text});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(copy(0).get("bootargs"), text);
}

TEST_F(CommandLine, CmdlineThenBootargsCommitsTwiceAndTheSecondWins) {
  make_camera(CameraSpec());
  const RunResult r = run({"-C", "first", "--bootargs", "second"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(copy(0).get("bootargs"), "second");
  EXPECT_EQ(copy(0).flag, 5);  // two commits: 1 -> 3 -> 5
  EXPECT_EQ(cam_->command_log().size(), 4u);
}

TEST_F(CommandLine, OptionsWithoutEffectChangeNothing) {
  make_camera(CameraSpec());
  const std::string before = env_bytes();
  const RunResult r = run({"--auto_boot", "1", "--auto_dl", "junk", "--pri_addr", "0x82000000"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(env_bytes(), before);
  EXPECT_TRUE(cam_->flash_log().empty());
}

// A failing setter: its own reason, the option's failure text, the options
// behind it still acted on, then the help and status 255.
TEST_F(CommandLine, FailingSetterStillActsOnLaterOptions) {
  // An environment so full that a long serial number cannot fit, while a
  // short boot delay still can.
  const std::string filler = "pad=" + std::string(kEnvCopySize - kEnvHeaderSize - 20, 'x');
  make_camera(camera_with_env({filler}));
  const RunResult r = run({"-N", std::string(30, 's'), "-D", "7"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Error: environment overflow, \"sn\" not changed\nupdate sn faild.\n");
  EXPECT_EQ(r.out, kHelpText);
  EXPECT_EQ(copy(0).get("bootdelay"), "7");
  EXPECT_EQ(copy(0).get("sn"), "<unset>");
}

// The current copy (/dev/mtd1, the newer) cannot be erased: the first
// setter's commit stored /dev/mtd2 and is in force through it, which says
// so; /dev/mtd2 then counts as the current copy, so the second setter's
// commit writes /dev/mtd1 first, fails there and leaves /dev/mtd2 alone.
TEST_F(CommandLine, CopyThatCannotBeWrittenFailsTheSetter) {
  make_camera(CameraSpec());
  cam_->set_faults("erase /dev/mtd1 errno=EIO\n");
  const RunResult r = run({"--serverip", "10.1.1.1", "--eth0_gw", "10.1.1.254"});
  EXPECT_EQ(r.status, 255);
  const std::string fail_mtd1 =
      "MTD erase error on /dev/mtd1: Input/output error\nError: can't write fw_env to flash\n";
  EXPECT_EQ(r.err, fail_mtd1 +
                       "Error: the change is in force: /dev/mtd2 holds it, but /dev/mtd1 could not "
                       "be rewritten (MTD erase error: Input/output error)\n"
                       "update tftpd ip address faild.\n" +
                       fail_mtd1 + "update eth0 gateway faild.\n");
  EXPECT_EQ(r.out, kHelpText);
  EXPECT_EQ(copy(1).get("serverip"), "10.1.1.1");
  EXPECT_EQ(copy(1).get("gateway"), "<unset>");
}

TEST_F(CommandLine, TextsThatDoNotFitTheirHolderAreRefusedWhole) {
  make_camera(CameraSpec());
  const RunResult r = run({"-N", std::string(32, 'n'), "--pri_file", std::string(40, 'f'),
                           "--bootcmd", std::string(512, 'c'), "-D", "9"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("update sn faild.\n"), std::string::npos);
  EXPECT_NE(r.err.find("update pri_file faild.\n"), std::string::npos);
  EXPECT_NE(r.err.find("update bootcmd failed. \n"), std::string::npos);
  EXPECT_EQ(r.out, kHelpText);
  const EnvCopy c = copy(0);
  EXPECT_EQ(c.get("bootdelay"), "9");  // the option behind them was acted on
  EXPECT_EQ(c.get("sn"), "<unset>");
  EXPECT_EQ(c.get("bootfile"), "<unset>");
  EXPECT_EQ(c.get("bootcmd").size(), 141u);  // the default one
}

// A value with a control character would break the environment's entries and
// the kernel command line: every text setter refuses it with one line that
// says why, then its failure text; nothing is committed, status 255.
TEST_F(CommandLine, ControlCharactersInAValueAreRefusedBySetters) {
  struct Case {
    std::vector<std::string> args;
    std::string variable, failure;
  };
  const Case cases[] = {
      {{"-N", "QV1\n"}, "sn", "update sn faild.\n"},
      {{"-C", "console=ttyS0\rinit=/bin/sh"}, "bootargs", "update cmdline faild.\n"},
      {{"--bootargs", "root=/dev/nfs\ninit=/bin/sh"}, "bootargs", "update bootargs failed. \n"},
      {{"--bootcmd", "bootm\x1b"}, "bootcmd", "update bootcmd failed. \n"},
      {{"--pri_file", "u\x01Image"}, "bootfile", "update pri_file faild.\n"},
      {{"--serverip", "1.2.3.4\t"}, "serverip", "update tftpd ip address faild.\n"},
      {{"-E", "00:11\x7f"}, "ethaddr", "update eth0 mac faild.\n"},
      {{"--eth0_ip", "\x1f"}, "ipaddr", "update eth0 ip address faild.\n"},
      {{"--eth0_mask", "255.0.0.0\n"}, "netmask", "update eth0 netmask faild.\n"},
      {{"--eth0_gw", "\x02"}, "gateway", "update eth0 gateway faild.\n"},
      {{"-W", "aa\n"}, "wifimac", "update wifi0 mac faild.\n"},
      {{"--wifi0_ip", "10.0.0.2\r\n"}, "wifiip", "update wifi0 ip address faild.\n"},
      {{"--wifi0_mask", "\x10"}, "wifinm", "update wifi0 netmask faild.\n"},
      {{"--wifi0_gw", "x\x7f\n"}, "wifigw", "update wifi0 gateway faild.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    make_camera(camera_with_env({"bootdelay=5", "sn=old"}));
    const std::string before = env_bytes();
    const RunResult r = run({c.args[0], c.args[1]});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kHelpText);
    unsigned first = 0;
    for (const char ch : c.args[1]) {
      const auto u = static_cast<unsigned char>(ch);
      if (u < 0x20 || u == 0x7F) {
        first = u;
        break;
      }
    }
    char why[128];
    std::snprintf(why, sizeof why,
                  "Error: the value of \"%s\" holds the control character 0x%02X; nothing stored\n",
                  c.variable.c_str(), first);
    EXPECT_EQ(r.err, why + c.failure);
    EXPECT_EQ(env_bytes(), before);
    EXPECT_TRUE(cam_->flash_log().empty());
  }
  // Bytes from 0x80 up, blanks and the other printable characters stay.
  make_camera(camera_with_env({}));
  const std::string value = "caf\xc3\xa9 \xff ~!";
  const RunResult r = run({"--bootargs", value});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(copy(0).get("bootargs"), value);
}

// ---- slot switch ----------------------------------------------------------

class SlotSwitch : public CommandLine {
 protected:
  void SetUp() override { make_camera(camera_with_env({"bootargs=" + kBootargs1, "bootcmd=" + kBootcmd1})); }
};

TEST_F(SlotSwitch, SwitchesBothBootStringsInOneCommitAndReboots) {
  for (const char* arg : {"2", "0x2"}) {
    SCOPED_TRACE(arg);
    SetUp();
    const RunResult r = run({"-S", arg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\tFilesys will switch to fs2 after reboot!\n");
    EXPECT_EQ(r.err, "");
    const EnvCopy c = copy(0);
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(c.get("bootargs"),
              "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs "
              "init=/linuxrc");
    EXPECT_EQ(c.get("bootcmd"), "nand read 0x82000000 ker2 0x400000; bootm 0x82000000");
    EXPECT_EQ(copy(1).entries, c.entries);
    EXPECT_EQ(cam_->command_log(),
              (std::vector<std::string>{"sync", "sync", "sleep 3000000", "reboot"}));
    EXPECT_EQ(cam_->flash_log().size(), 4u);  // one commit: erase and write of each copy
    // The camera came up again on the new slot.
    EXPECT_EQ(cam_->read("/proc/cmdline"), c.get("bootargs") + "\n");
  }
}

// The boot strings already name the running slot and both copies agree:
// the commit would change nothing and is not made; the camera reboots.
TEST_F(SlotSwitch, SwitchToTheRunningSlotWritesNothingAndReboots) {
  const RunResult r = run({"--system=1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\tFilesys will switch to fs1 after reboot!\n");
  EXPECT_EQ(copy(0).get("bootargs"), kBootargs1);
  EXPECT_EQ(copy(0).flag, 1);
  EXPECT_EQ(cam_->flash_log(), std::vector<std::string>{});
  EXPECT_EQ(cam_->command_log(), (std::vector<std::string>{"sleep 3000000", "reboot"}));
}

TEST_F(SlotSwitch, RefusalsChangeNothing) {
  struct Case {
    std::vector<std::string> env;
    std::string arg, err;
  };
  const Case cases[] = {
      {{"bootargs=" + kBootargs1, "bootcmd=" + kBootcmd1}, "3",
       "Unknown fs index, please choose 1 or 2\nswitch system faild.\n"},
      {{"bootargs=" + kBootargs1, "bootcmd=" + kBootcmd1}, "0",
       "Unknown fs index, please choose 1 or 2\nswitch system faild.\n"},
      {{"bootargs=" + kBootargs1, "bootcmd=" + kBootcmd1}, "two",
       "Unknown fs index, please choose 1 or 2\nswitch system faild.\n"},
      {{"bootargs=" + kBootargs1, "bootcmd=bootm 0x82000000"}, "2",
       "Can't find kernel partition!\nswitch system faild.\n"},
      // Boot arguments too long for the table's field: never replaced by
      // the defaults (they would drop mtdparts= and every custom argument).
      {{"bootargs=" + kBootargs1 + " mtdparts=" + std::string(512 - kBootargs1.size() - 10, 'p'),
        "bootcmd=" + kBootcmd1},
       "2",
       "Error: the stored bootargs are too long to switch (512 characters, at most 511); nothing "
       "changed\nswitch system faild.\n"},
      {{"bootargs=" + kBootargs1 + " mtdparts=" + std::string(700, 'p'), "bootcmd=" + kBootcmd1},
       "1",
       "Error: the stored bootargs are too long to switch (804 characters, at most 511); nothing "
       "changed\nswitch system faild.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg + " " + c.env[1]);
    make_camera(camera_with_env(c.env));
    const std::string before = env_bytes();
    const RunResult r = run({"-S", c.arg});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, kHelpText);
    EXPECT_EQ(env_bytes(), before);
    EXPECT_TRUE(cam_->command_log().empty());
  }
}

// An environment that cannot be loaded: the refusals name the real cause
// first, and nothing is written.
TEST_F(CommandLine, UnloadableEnvironmentIsNamedBeforeTheRefusal) {
  struct Case {
    const char* name;
    std::string info2;  // ROOT/dev/mtd2.info; "-": no /dev/mtd2 at all
    std::string load, cause;
  };
  const Case cases[] = {
      {"copy missing", "-", "Cannot access MTD device /dev/mtd2: No such file or directory\n",
       "Boot environment not loaded: cannot access /dev/mtd2: No such file or directory\n"},
      {"mixed flash types", "type=3\nwritesize=1\noobsize=0\n", "Incompatible flash types!\n",
       "Boot environment not loaded: /dev/mtd1 and /dev/mtd2 are of different flash types\n"},
      {"bad first block", "bad=0\n", "Too few good blocks within range\n",
       "Boot environment not loaded: the copy on /dev/mtd2 cannot be read\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_camera(camera_with_env({"bootargs=" + kBootargs1, "bootcmd=" + kBootcmd1,
                                 record_line("fs1"), record_line("fs2")}));
    if (c.info2 == "-") {
      std::remove(cam_->path("/dev/mtd2").c_str());
    } else {
      write_file(cam_->path("/dev/mtd2.info"), c.info2);
    }
    const std::string env1 = cam_->device_bytes("env1");
    write_file(cam_->path("/dev/shm/updateFM.bin"), fs_only_image());

    RunResult r = run({"-S", "2"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.load + c.cause + "Can't find kernel partition!\nswitch system faild.\n");
    r = run({"-D", "3", "--eth0_ip", "10.0.0.1"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.load + c.cause + "update bootdelay faild.\n" + c.cause +
                         "update eth0 ip address faild.\n");
    r = run({"-u"});
    EXPECT_EQ(r.status, 241);  // -15
    EXPECT_EQ(r.err.rfind(c.load + c.cause + "CPU not match firmware, version[0, 45], update exit.", 0),
              0u)
        << r.err;
    EXPECT_EQ(cam_->device_bytes("env1"), env1);
    EXPECT_TRUE(cam_->flash_log().empty());
    EXPECT_TRUE(cam_->command_log().empty());
  }
}

TEST_F(SlotSwitch, BootargsWithoutFilesystemGetTheDefaultsForTheChosenSlot) {
  make_camera(camera_with_env({"bootargs=root=/dev/nfs nfsroot=10.0.0.1:/srv/cam", "bootcmd=" + kBootcmd1}));
  const RunResult r = run({"-S", "2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(copy(0).get("bootargs"),
            "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs "
            "init=/linuxrc");
  EXPECT_EQ(copy(0).get("bootcmd"), "nand read 0x82000000 ker2 0x400000; bootm 0x82000000");
}

TEST_F(SlotSwitch, OnlyTheFirstMarkersChange) {
  make_camera(camera_with_env({"bootargs=ubi.mtd=fs1 x=fs1", "bootcmd=ker1 ker1"}));
  EXPECT_EQ(run({"-S", "2"}).status, 0);
  EXPECT_EQ(copy(0).get("bootargs"), "ubi.mtd=fs2 x=fs1");
  EXPECT_EQ(copy(0).get("bootcmd"), "ker2 ker1");
}

// The slot digit is written only where a slot is named: the first "ker1"
// or "ker2" standing as a word of its own in bootcmd, the first "=fs1" or
// "=fs2" not followed by a letter, digit or underscore in bootargs.
TEST_F(SlotSwitch, OnlySlotWordsAreRewritten) {
  const std::string defaults2 =
      "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs "
      "init=/linuxrc";
  struct Case {
    std::string bootargs, bootcmd;
    std::string bootargs_after, bootcmd_after;  // "": refused, nothing written
  };
  const Case cases[] = {
      {kBootargs1, "setenv kerneladdr 0x82000000; nand read ${kerneladdr} ker1 0x400000; bootm ${kerneladdr}",
       "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc",
       "setenv kerneladdr 0x82000000; nand read ${kerneladdr} ker2 0x400000; bootm ${kerneladdr}"},
      {"ubi.mtd=fs1", "ker1", "ubi.mtd=fs2", "ker2"},                          // words end the texts
      {"=fs1 ubi.mtd=fs1", "ker1;bootm", "=fs2 ubi.mtd=fs1", "ker2;bootm"},    // at the start
      {"x=fs10 y=fs1_a ubi.mtd=fs1,ro", "myker1 ker1_b ker12 2ker1 ker1.img",
       "x=fs10 y=fs1_a ubi.mtd=fs2,ro", "myker1 ker1_b ker12 2ker1 ker2.img"},
      {"rootfstype=fs1x ubi.mtd=fs2", "${ker1}", "rootfstype=fs1x ubi.mtd=fs2", "${ker2}"},
      {"ubi.mtd=fs3 root=/dev/nfs", "ker2", defaults2, "ker2"},             // no =fs1/=fs2
      {kBootargs1, "nand read ${kerneladdr} ker3; bootm", "", ""},          // no kernel slot
      {kBootargs1, "setenv kerneladdr 0x82000000; bootm ${kerneladdr}", "", ""},
      {kBootargs1, "nand read kernel_ker1 0x400000", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bootargs + " | " + c.bootcmd);
    make_camera(camera_with_env({"bootargs=" + c.bootargs, "bootcmd=" + c.bootcmd}));
    const std::string before = env_bytes();
    const RunResult r = run({"-S", "2"});
    if (c.bootcmd_after.empty()) {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, "Can't find kernel partition!\nswitch system faild.\n");
      EXPECT_EQ(env_bytes(), before);
      EXPECT_TRUE(cam_->command_log().empty());
      continue;
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(copy(0).get("bootargs"), c.bootargs_after);
    EXPECT_EQ(copy(0).get("bootcmd"), c.bootcmd_after);
    EXPECT_EQ(copy(1).entries, copy(0).entries);
  }
}

// A slot that an update left incomplete ("slot_incomplete" holds its
// digit) is refused with a line saying why; nothing is written and the
// camera is not rebooted. The other slot switches as always, and the mark
// stays.
TEST_F(SlotSwitch, SlotMarkedIncompleteIsRefused) {
  struct Case {
    std::string marks, arg;
    bool refused;
  };
  const Case cases[] = {
      {"2", "2", true}, {"12", "2", true}, {"12", "1", true}, {"1", "0x1", true},
      {"2", "1", false}, {"1", "2", false}, {"", "2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("slot_incomplete=" + c.marks + " -S " + c.arg);
    make_camera(camera_with_env(
        {"bootargs=" + kBootargs1, "bootcmd=" + kBootcmd1, "slot_incomplete=" + c.marks}));
    const std::string before = env_bytes();
    const RunResult r = run({"-S", c.arg});
    const std::string slot = c.arg == "0x1" ? "1" : c.arg;
    if (c.refused) {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, "Error: slot " + slot + " (ker" + slot + "/fs" + slot +
                           ") is incomplete: an update stopped while writing it and must install "
                           "it first; nothing changed\nswitch system faild.\n");
      EXPECT_EQ(r.out, kHelpText);
      EXPECT_EQ(env_bytes(), before);
      EXPECT_TRUE(cam_->flash_log().empty());
      EXPECT_TRUE(cam_->command_log().empty());
      continue;
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "\tFilesys will switch to fs" + slot + " after reboot!\n");
    EXPECT_EQ(copy(0).get("bootcmd").find("ker" + slot), kBootcmd1.find("ker1"));
    EXPECT_EQ(copy(0).get("slot_incomplete"), c.marks);
    EXPECT_EQ(cam_->command_log().back(), "reboot");
  }
}

// The current copy cannot be rewritten after the other took the switch:
// the switch is in force (the store says so), yet it failed: no reboot.
TEST_F(SlotSwitch, FailedCommitMeansNoReboot) {
  cam_->set_faults("erase /dev/mtd1 errno=EIO\n");
  const RunResult r = run({"-S", "2"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            "MTD erase error on /dev/mtd1: Input/output error\nError: can't write fw_env to "
            "flash\nError: the change is in force: /dev/mtd2 holds it, but /dev/mtd1 could not be "
            "rewritten (MTD erase error: Input/output error)\nswitch system faild.\n");
  EXPECT_EQ(r.out, kHelpText);
  EXPECT_EQ(cam_->command_log(), (std::vector<std::string>{"sync"}));  // the other copy only
}

// ---- information display ----------------------------------------------------

class InfoDisplay : public CommandLine {
 protected:
  void SetUp() override {
    make_camera(camera_with_env({
        "bootargs=" + kBootargs1,
        "bootcmd=" + kBootcmd1,
        bootenv::record_entry("uboot", 0x2D030510, 0x60000, 0x07E50416),
        bootenv::record_entry("ker1", 0x2D08000A, 10u << 20, 0x07E70A1A),
        bootenv::record_entry("fs1", 0x2D080003, 0x1234, 0x07E70A1A),
        bootenv::record_entry("fs2", 0x2D080002, 0, 0x07E60101),   // size 0: only the version listing
        bootenv::record_entry("ai", 0, 2048, 0x07E60101),          // version 0: only show
    }));
  }
};

TEST_F(InfoDisplay, VersionListsRecordsWithAVersion) {
  const RunResult r = run({"-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Quorvanta update version: 0.1.0.1\n"
            "uboot:\n\tversion = 45.3.5.16\n\tsize    = 384 K\n\tdate    = 2021/4/22\n"
            "ker1:(current)\n\tversion = 45.8.0.10\n\tsize    = 10240 K\n\tdate    = 2023/10/26\n"
            "fs1:(current)\n\tversion = 45.8.0.3\n\tsize    = 4 K\n\tdate    = 2023/10/26\n"
            "fs2:\n\tversion = 45.8.0.2\n\tsize    = 0 K\n\tdate    = 2022/1/1\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(InfoDisplay, ShowListsRecordsWithASizeTheMtdTableAndTheEnvironment) {
  const RunResult r = run({"--show"});
  EXPECT_EQ(r.status, 0);
  const std::string records =
      "Quorvanta update version: 1.0.1 \n"
      "uboot:\n\tversion = 45.3.5.16\n\tsize    = 0x00060000 (384 K)\n\tdate    = 2021/4/22\n"
      "ker1:(current)\n\tversion = 45.8.0.10\n\tsize    = 0x00A00000 (10240 K)\n"
      "\tdate    = 2023/10/26\n"
      "fs1:(current)\n\tversion = 45.8.0.3\n\tsize    = 0x00001234 (4 K)\n\tdate    = 2023/10/26\n"
      "ai:\n\tversion = 0.0.0.0\n\tsize    = 0x00000800 (2 K)\n\tdate    = 2022/1/1\n";
  std::string env;
  for (const std::string& e : copy(0).entries) env += e + "\n";
  EXPECT_EQ(r.out, records + "\nMore details:\n\nMtd information: \n" + cam_->read("/proc/mtd") + env);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(cam_->command_log(), (std::vector<std::string>{"cat /proc/mtd"}));
}

TEST_F(InfoDisplay, NfsRootMarksFilesystemsAndCurrentWins) {
  make_camera(camera_with_env({
      "bootargs=root=/dev/nfs nfsroot=10.0.0.1:/srv ubi.mtd=fs1",
      "bootcmd=bootm",
      bootenv::record_entry("fs1", 0x2D080003, 2048, 0x07E70A1A),
      bootenv::record_entry("fs2", 0x2D080003, 2048, 0x07E70A1A),
      bootenv::record_entry("cfg", 0x01000000, 2048, 0x07E70A1A),
  }));
  const RunResult r = run({"-v"});
  EXPECT_EQ(r.out,
            "Quorvanta update version: 0.1.0.1\n"
            "fs1:(current)\n\tversion = 45.8.0.3\n\tsize    = 2 K\n\tdate    = 2023/10/26\n"
            "fs2:(nfs)\n\tversion = 45.8.0.3\n\tsize    = 2 K\n\tdate    = 2023/10/26\n"
            "cfg:\n\tversion = 1.0.0.0\n\tsize    = 2 K\n\tdate    = 2023/10/26\n");
}

TEST_F(InfoDisplay, NoRecordsListsNothingButTheFrame) {
  make_camera(CameraSpec());
  EXPECT_EQ(run({"-v"}).out, "Quorvanta update version: 0.1.0.1\n");
  const RunResult r = run({"--show"});
  std::string env;
  for (const std::string& e : copy(0).entries) env += e + "\n";
  EXPECT_EQ(r.out, "Quorvanta update version: 1.0.1 \n\nMore details:\n\nMtd information: \n" +
                       cam_->read("/proc/mtd") + env);
}

TEST_F(InfoDisplay, ShowWithABrokenListReportsAndGoesOn) {
  // A valid CRC over a list that never ends: entries up to the end.
  CameraSpec config;
  config.env_erased = true;
  make_camera(config);
  std::string image(kEnvCopySize, 'x');
  image[4] = 1;
  const uint32_t crc = crc32(0, image.data() + kEnvHeaderSize, kEnvCopySize - kEnvHeaderSize);
  for (int i = 0; i < 4; ++i) image[i] = static_cast<char>(crc >> (8 * i));
  cam_->put_device_bytes("env1", 0, image);
  const RunResult r = run({"--show", "-D", "4"});
  EXPECT_NE(r.err.find("## Error: environment not terminated\nhs_printenv faild!\n"),
            std::string::npos);
  EXPECT_EQ(r.status, 255);  // the setter cannot work on a broken list
}

}  // namespace
}  // namespace upd::test

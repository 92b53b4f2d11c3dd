/*
 * Checks the camera layout in two ways. One runs the mkcamera program and compares the files it
 * leaves under ROOT: partition table, kernel command line, mounts, per-device geometry files,
 * device contents, EEPROM and MDIO files, and directories. The other calls build_camera directly
 * with a CameraSpec to see where kernel data lands among bad blocks. A refusal test checks exit
 * statuses and exact messages: 2 for options the parser rejects, 1 for layouts build_camera
 * refuses, and 0 with usage or version text for --help and --version. Each test works in its own
 * TempDir.
 */
#include "platform/sim/camera_builder.h"

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace upd {
namespace {

using test::read_file;
using test::run_program;
using test::TempDir;

TEST(Mkcamera, LaysOutTheCamera) {
  TempDir dir;
  // Each option shows up in one output below. --size ai=0x100000 gives mtd10's size 00100000.
  // --geometry fs2=131072,4096,200 gives fs2 the erase size 00020000 (131072 in hex) and the
  // values in mtd6.info. --bad fs1=1,3 appears only as "bad=1,3" in mtd5.info. --nor-env makes
  // env1 type 3 with writesize 1 and oobsize 0. --slot 2 puts ubi.mtd=fs2 in /proc/cmdline.
  const auto r = run_program(MKCAMERA_BIN, {dir / "cam", "--slot", "2", "--size", "ai=0x100000",
                                            "--geometry", "fs2=131072,4096,200", "--bad",
                                            "fs1=1,3", "--mount", "/mnt/nand4", "--eeprom",
                                            "ID", "--nor-env"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A successful run prints nothing on either stream.
  EXPECT_EQ(r.out + r.err, "");
  const std::string cam = dir / "cam";
  EXPECT_EQ(read_file(cam + "/proc/mtd"),
            "dev:    size   erasesize  name\n"
            "mtd0: 00100000 00080000 \"uboot\"\n"
            "mtd1: 00100000 00080000 \"env1\"\n"
            "mtd2: 00100000 00080000 \"env2\"\n"
            "mtd3: 00400000 00080000 \"ker1\"\n"
            "mtd4: 00400000 00080000 \"ker2\"\n"
            "mtd5: 00800000 00080000 \"fs1\"\n"
            "mtd6: 00800000 00020000 \"fs2\"\n"
            "mtd7: 00100000 00080000 \"cfg\"\n"
            "mtd8: 00100000 00080000 \"oem\"\n"
            "mtd9: 00100000 00080000 \"rsd\"\n"
            "mtd10: 00100000 00080000 \"ai\"\n");
  EXPECT_EQ(read_file(cam + "/proc/cmdline"),
            "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs "
            "init=/linuxrc\n");
  // The extra --mount directory becomes a fourth mount, ubi1_0 on /mnt/nand4, after the three
  // standard ones.
  EXPECT_EQ(read_file(cam + "/proc/mounts"),
            "ubi0:rootfs / ubifs rw,relatime 0 0\n"
            "proc /proc proc rw,relatime 0 0\n"
            "tmpfs /dev/shm tmpfs rw,relatime 0 0\n"
            "ubi1_0 /mnt/nand4 ubifs rw,relatime 0 0\n");
  EXPECT_EQ(read_file(cam + "/dev/mtd5.info"),
            "type=4\nerasesize=524288\nwritesize=2048\noobsize=64\nbad=1,3\n");
  EXPECT_EQ(read_file(cam + "/dev/mtd6.info"), "type=4\nerasesize=131072\nwritesize=4096\noobsize=200\n");
  EXPECT_EQ(read_file(cam + "/dev/mtd1.info"), "type=3\nerasesize=524288\nwritesize=1\noobsize=0\n");
  // fs1 is 8 MiB (0x800000) and wholly erased; its bad blocks are recorded in mtd5.info, not in
  // the device bytes.
  EXPECT_EQ(read_file(cam + "/dev/mtd5"), std::string(8 << 20, '\xff'));
  EXPECT_EQ(read_file(cam + "/dev/i2c-2"), "ID");
  // No --mem was given, so /dev/mem holds a default MDIO model.
  EXPECT_EQ(read_file(cam + "/dev/mem"), "phy_id=0x0000001c\nready=1\nfinish_after=0\n");
  // The directories include the extra mount point /mnt/nand4 next to the standard ones.
  for (const char* d : {"/mnt/nand", "/mnt/nand3", "/mnt/nand4", "/dev/shm", "/tmp", "/sim"}) {
    EXPECT_TRUE(test::file_exists(cam + d)) << d;
  }
}

TEST(Mkcamera, RefusesBadRequests) {
  TempDir dir;
  // Each case gives the arguments, the exit status and the exact standard error. Status 2 comes
  // from the option parser: unknown partition "nope", slot above 2, missing argument. Status 1
  // comes from build_camera: 1000 is no multiple of fs1's erase block. ai has two 512 KiB blocks
  // by default, so block index 2 is past its end.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{dir / "a", "--size", "nope=4096"}, 2, "mkcamera: bad option: --size nope=4096\n"},
      {{dir / "a", "--slot", "3"}, 2, "mkcamera: bad option: --slot 3\n"},
      {{dir / "a", "--size", "fs1=1000"}, 1,
       "mkcamera: fs1: size must be a non-zero multiple of the erase block size\n"},
      {{dir / "a", "--bad", "ai=2"}, 1, "mkcamera: ai: bad block past the end\n"},
      {{dir / "a", "--mount"}, 2, "mkcamera: --mount needs an argument\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_program(MKCAMERA_BIN, c.args);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  const auto help = run_program(MKCAMERA_BIN, {"--help"});
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 only matches at the start, so this checks that the output begins with
  // the usage line.
  EXPECT_EQ(help.out.rfind("Usage: mkcamera ROOT [options]\n", 0), 0u);
  const auto version = run_program(MKCAMERA_BIN, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("mkcamera ") + UPDATE_PROJECT_VERSION + "\n");
  EXPECT_EQ(version.err, "");
}

// Both slots of a built camera hold a kernel: its bytes at the start of the
// first good erase block of "ker1" and "ker2", the rest erased; a partition
// without data is all erased.
TEST(CameraBuilder, KernelPartitionsStartWithTheirDataOnTheFirstGoodBlock) {
  // With 512 KiB erase blocks, a 4 MiB kernel partition has 8 blocks, indexes 0 to 7; the "every
  // block bad" case lists all of them.
  constexpr uint32_t kBlock = 524288, kKer = 4 << 20;
  const std::string magic("\x27\x05\x19\x56", 4);
  struct Case {
    const char* name;
    std::vector<uint32_t> bad;  // of ker2
    bool erased;                // ker2 without data
    int64_t at;                 // where ker2's data starts; -1: nowhere
  };
  // ker2's data moves one erase block further for each leading bad block: two bad blocks put it at
  // 2 * 524288 = 1048576. When every block is bad or the data is cleared, it appears nowhere.
  const Case cases[] = {
      {"as built", {}, false, 0},
      {"first block bad", {0}, false, kBlock},
      {"first two blocks bad", {0, 1}, false, 2 * kBlock},
      {"every block bad", {0, 1, 2, 3, 4, 5, 6, 7}, false, -1},
      {"erased", {}, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CameraSpec config;
    config.part("ker2")->bad = c.bad;
    if (c.erased) config.part("ker2")->data.clear();
    std::string error;
    ASSERT_EQ(build_camera(dir / "cam", config, &error), 0) << error;
    const std::string ker1 = read_file(dir / "cam/dev/mtd3"), ker2 = read_file(dir / "cam/dev/mtd4");
    const std::string text1 = magic + "virtual camera kernel, slot 1";
    const std::string text2 = magic + "virtual camera kernel, slot 2";
    EXPECT_EQ(kernel_stand_in(1), text1);
    EXPECT_TRUE(ker1 == text1 + std::string(kKer - text1.size(), '\xff'));
    std::string want(kKer, '\xff');
    // The expected image is all 0xff with the slot-2 text written over it at the first good block,
    // if there is one.
    if (c.at >= 0) want.replace(static_cast<size_t>(c.at), text2.size(), text2);
    EXPECT_TRUE(ker2 == want);
  }
  // Data one byte longer than an erase block makes build_camera fail with -1 and name the
  // partition in the error.
  CameraSpec config;
  config.part("ker1")->data = std::string(kBlock + 1, 'k');
  std::string error;
  TempDir dir;
  EXPECT_EQ(build_camera(dir / "cam", config, &error), -1);
  EXPECT_EQ(error, "ker1: data must fit one erase block");
}

}  // namespace
}  // namespace upd

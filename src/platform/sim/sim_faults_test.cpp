// Fault injection, power cut, the I2C EEPROM and the MDIO controller of the
// virtual camera.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/sim_camera.h"

namespace upd::test {
namespace {

// Adds a mount and an 8-byte EEPROM so the umount and I2C cases have something to act on.
CameraSpec small_camera() {
  CameraSpec config = small_camera_spec();
  config.mounts = {"/mnt/nand4"};
  config.eeprom = "ABCDEFGH";
  return config;
}

TEST(SimFaults, EachRuleKindFailsTheNamedCall) {
  SimCamera cam(small_camera());
  Platform& p = platform();
  cam.write("/tmp/f", "0123456789");
  const std::string page(kSmallPage, '\0');
  char buf[16];
  std::vector<std::string> dirs;
  using Call = std::function<long()>;
  // For each case, errno is compared only when the expected result is -1.
  const struct {
    const char* rule;
    Call call;
    long result;
    int error;  // checked when result is -1
  } cases[] = {
      {"open /tmp/f errno=EACCES", [&] { return p.open("/tmp/../tmp/f", O_RDONLY, 0); }, -1,
       EACCES},
      {"read /tmp/f short=3",
       [&] {
         const int fd = p.open("/tmp/f", O_RDONLY, 0);
         const long n = p.read(fd, buf, 10);
         p.close(fd);
         return n;
       },
       3, 0},
      {"pwrite /dev/mtd5 short=1024",
       [&] {
         const int fd = p.open("/dev/mtd5", O_RDWR, 0);
         const long n = p.pwrite(fd, page.data(), kSmallPage, 0);
         p.close(fd);
         return n;
       },
       1024, 0},
      {"erase /dev/mtd5 after=1 times=1 errno=EIO",
       [&] {
         const int fd = p.open("/dev/mtd5", O_RDWR, 0);
         const long a = p.mtd_erase(fd, {0, kSmallBlock});
         const long b = p.mtd_erase(fd, {0, kSmallBlock});
         const int e = errno;
         const long c = p.mtd_erase(fd, {0, kSmallBlock});
         p.close(fd);
         errno = e;
         return a == 0 && c == 0 ? b : 99;
       },
       -1, EIO},
      {"badblock * errno=EIO",
       [&] {
         const int fd = p.open("/dev/mtd6", O_RDWR, 0);
         const long n = p.mtd_get_bad_block(fd, 0);
         p.close(fd);
         return n;
       },
       -1, EIO},
      {"getinfo /dev/mtd6 errno=ENODEV",
       [&] {
         const int fd = p.open("/dev/mtd6", O_RDWR, 0);
         MtdInfo info;
         const long n = p.mtd_get_info(fd, &info);
         p.close(fd);
         return n;
       },
       -1, ENODEV},
      {"close * errno=EIO",
       [&] { return p.close(p.open("/tmp/f", O_RDONLY, 0)); }, -1, EIO},
      {"exists /tmp/f errno=ENOENT", [&] { return p.exists("/tmp/f"); }, -1, ENOENT},
      {"command /usr/sbin/flash_erase status=1",
       [&] { return p.run_command("/usr/sbin/flash_erase /dev/mtd5 0 0"); }, 1, 0},
      {"popen cat errno=EMFILE",
       [&] { return p.read_command_output("cat /proc/mtd", [](const char*) { return true; }); },
       -1, EMFILE},
      {"mounts /proc/mounts errno=EACCES", [&] { return p.read_mount_dirs("/proc/mounts", &dirs); },
       -1, EACCES},
      {"umount /mnt/nand4 errno=EBUSY", [&] { return p.umount("/mnt/nand4"); }, -1, EBUSY},
      {"i2c_read /dev/i2c-2 after=2 errno=EREMOTEIO",
       [&] {
         const int fd = p.open("/dev/i2c-2", O_RDWR, 0);
         uint8_t b[3] = {0, 1, 2};
         const long n = p.i2c_read_byte(fd, &b[0]) + p.i2c_read_byte(fd, &b[1]);
         const long m = p.i2c_read_byte(fd, &b[2]);
         p.close(fd);
         return n == 2 ? m : 99;
       },
       -1, EREMOTEIO},
      {"mem_map /dev/mem errno=EPERM",
       [&] {
         const int fd = p.open("/dev/mem", O_RDWR | O_SYNC, 0);
         // errno is saved before close so that close cannot overwrite the mapping error.
         const long n = p.map_phys_page(fd, 0x10011000) == nullptr ? -1 : 0;
         const int e = errno;
         p.close(fd);
         errno = e;
         return n;
       },
       -1, EPERM},
  };
  for (const auto& c : cases) {
    // The comment and blank lines ahead of the rule must be skipped for the rule on the third line
    // to take effect.
    cam.set_faults(std::string("# one rule\n\n") + c.rule + "\n");
    errno = 0;
    EXPECT_EQ(c.call(), c.result) << c.rule;
    if (c.result == -1) {
      EXPECT_EQ(errno, c.error) << c.rule;
    }
  }
  // The busy mount stays; the failed command changed nothing.
  EXPECT_NE(cam.read("/proc/mounts").find(" /mnt/nand4 "), std::string::npos);
  // The short pwrite moved only 1024 bytes, and the failed flash_erase erased nothing, so the rest
  // of fs1's first block is still erased.
  EXPECT_EQ(cam.device_bytes("fs1", 1024, kSmallBlock - 1024), std::string(kSmallBlock - 1024, '\xff'));
}

TEST(SimFaults, PowerCutStopsEveryLaterFlashOperation) {
  SimCamera cam(small_camera());
  Platform& p = platform();
  // after=3: the first three flash operations succeed and every later one fails with EIO.
  cam.set_faults("power_cut after=3\n");
  const int fd = p.open("/dev/mtd5", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  const std::string page(kSmallPage, '\0');
  EXPECT_EQ(p.pwrite(fd, page.data(), kSmallPage, 0), kSmallPage);
  EXPECT_EQ(p.mtd_erase(fd, {kSmallBlock, kSmallBlock}), 0);
  EXPECT_EQ(p.pwrite(fd, page.data(), kSmallPage, kSmallPage), kSmallPage);
  EXPECT_EQ(p.pwrite(fd, page.data(), kSmallPage, 2 * kSmallPage), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(p.mtd_erase(fd, {0, kSmallBlock}), -1);
  EXPECT_EQ(errno, EIO);
  // close is not a flash operation, so it still succeeds after the cut.
  EXPECT_EQ(p.close(fd), 0);
  // Like mtd-utils' flash_erase: every block that fails is reported and
  // passed over, and the exit status stays 0.
  const std::string err =
      test::stderr_of([&] { EXPECT_EQ(p.run_command("/usr/sbin/flash_erase /dev/mtd5 0 0"), 0); });
  std::string four_failures;
  for (int i = 0; i < 4; ++i)
    four_failures += "flash_erase: /dev/mtd5: MTD Erase failure: Input/output error\n";
  EXPECT_EQ(err, four_failures);
  // Pages at 0x0 and 0x800 were written with zeros; the third write was cut, so that page is still
  // erased.
  EXPECT_EQ(cam.device_bytes("fs1", 0, 3 * kSmallPage),
            std::string(2 * kSmallPage, '\0') + std::string(kSmallPage, '\xff'));
  EXPECT_EQ(cam.flash_log(), (std::vector<std::string>{"write /dev/mtd5 0x0 0x800",
                                                       "erase /dev/mtd5 0x10000 0x10000",
                                                       "write /dev/mtd5 0x800 0x800"}));
  // Each block erased by the erase program counts one operation.
  cam.clear_logs();
  cam.set_faults("power_cut after=2\n");
  test::stderr_of([&] { EXPECT_EQ(p.run_command("/usr/sbin/flash_erase /dev/mtd5 0 0"), 0); });
  // flash_ops counts attempts, cut ones included, while the flash log lists only the operations
  // that took effect.
  EXPECT_EQ(cam.sim().flash_ops(), 4u);  // attempts: two erased, two cut
  EXPECT_EQ(cam.flash_log(), (std::vector<std::string>{"erase /dev/mtd5 0x0 0x10000",
                                                       "erase /dev/mtd5 0x10000 0x10000"}));
  EXPECT_EQ(cam.device_bytes("fs1", 0, 2 * kSmallPage), std::string(2 * kSmallPage, '\xff'));
}

TEST(SimFaults, UnreadableRulesAreReported) {
  SimCamera cam(small_camera());
  // The three lines fail for a missing target, an unknown errno name and a non-numeric after
  // value.
  EXPECT_EQ(test::stderr_of(
                [&] { cam.set_faults("open\nerase /dev/mtd5 errno=ENOPE\npower_cut after=x\n"); }),
            "sim: faults line 1 not understood: open\n"
            "sim: faults line 2 not understood: erase /dev/mtd5 errno=ENOPE\n"
            "sim: faults line 3 not understood: power_cut after=x\n");
}

TEST(SimI2c, RegistersAreTheBytesOfTheEepromFile) {
  SimCamera cam(small_camera());
  Platform& p = platform();
  const int fd = p.open("/dev/i2c-2", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(p.i2c_request(fd, kI2cSlave, 0xA0), 0);
  EXPECT_EQ(cam.sim().i2c_slave(), 0xA0u);
  EXPECT_EQ(p.i2c_request(fd, kI2cRequest709, 0), 0);
  EXPECT_EQ(p.i2c_request(fd, kI2cRequest70A, 0), 0);
  // An unknown request code is refused.
  EXPECT_EQ(p.i2c_request(fd, 0x1234, 0), -1);
  // The byte passed in is the register address and is overwritten with the value read. Register 3
  // of "ABCDEFGH" is 'D'; register 8 is past the 8-byte EEPROM and fails with EIO.
  uint8_t b = 3;
  EXPECT_EQ(p.i2c_read_byte(fd, &b), 1);
  EXPECT_EQ(b, 'D');
  b = 8;
  EXPECT_EQ(p.i2c_read_byte(fd, &b), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(p.close(fd), 0);
  CameraSpec none = small_camera();
  none.eeprom.clear();
  SimCamera bare(none);
  // With no EEPROM content the device does not exist.
  EXPECT_EQ(platform().open("/dev/i2c-2", O_RDWR, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Polls the control register until bit 15 or `limit` polls.
int polls_until_ready(Platform& p, void* base, int limit) {
  for (int i = 1; i <= limit; ++i) {
    if (p.read32(base, 0x100) & 0x8000) return i;
  }
  return 0;
}

TEST(SimMdio, ControllerFollowsTheModelFile) {
  const struct {
    const char* mem;
    int ready_polls;     // polls before the command (0: never ready)
    int finish_polls;    // polls after the command (0: never)
    uint32_t data;       // read-data register afterwards
  } cases[] = {
      {"phy_id=0x0000937c\nready=1\nfinish_after=0\n", 1, 1, 0x937c},
      {"phy_id=0x0001937c\nfinish_after=4\n", 1, 5, 0x1937c},
      {"phy_id=0x937c\nfinish_after=never\n", 1, 0, 0},
      {"phy_id=0x937c\nready=0\n", 0, 0, 0},
  };
  for (const auto& c : cases) {
    CameraSpec config = small_camera();
    config.mem = c.mem;
    SimCamera cam(config);
    Platform& p = platform();
    const int fd = p.open("/dev/mem", O_RDWR | O_SYNC, 0);
    ASSERT_GE(fd, 0);
    // Only the page at 0x10011000 can be mapped; another address fails with EINVAL.
    EXPECT_EQ(p.map_phys_page(fd, 0x10012000), nullptr);
    EXPECT_EQ(errno, EINVAL);
    void* base = p.map_phys_page(fd, 0x10011000);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(polls_until_ready(p, base, 50), c.ready_polls) << c.mem;
    p.write32(base, 0x100, 0);
    // (3 << 8) | 2 is 0x302, the second value in the write log below.
    p.write32(base, 0x100, (3 << 8) | 2);
    EXPECT_EQ(polls_until_ready(p, base, 50), c.finish_polls) << c.mem;
    EXPECT_EQ(p.read32(base, 0x104), c.data) << c.mem;
    EXPECT_EQ(p.unmap_phys_page(base), 0);
    EXPECT_EQ(p.close(fd), 0);
    // Both control writes are recorded even when the controller never becomes ready.
    EXPECT_EQ(cam.sim().mdio_control_writes(), (std::vector<uint32_t>{0, 0x302}));
    EXPECT_EQ(cam.read("/sim/mdio.log"), "write 0x100 0x00000000\nwrite 0x100 0x00000302\n");
  }
  CameraSpec config = small_camera();
  config.mem.clear();
  SimCamera cam(config);
  // An empty model leaves the camera without /dev/mem, so opening it fails with ENOENT.
  EXPECT_EQ(platform().open("/dev/mem", O_RDWR | O_SYNC, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace upd::test

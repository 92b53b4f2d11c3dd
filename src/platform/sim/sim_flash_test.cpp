// The virtual camera's flash, commands and mount table.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/sim_camera.h"

namespace upd::test {
namespace {

// A small camera: every partition four 64 KiB blocks; fs1 has block 2 bad.
CameraSpec small_camera() {
  // Builds on small_camera_spec. fs1 gets bad block 2, and oem becomes NOR with 1-byte pages and
  // no OOB, which is what lets the NOR write below land at byte 3.
  CameraSpec config = small_camera_spec();
  config.part("fs1")->bad = {2};
  config.part("oem")->type = kMtdNorFlash;
  config.part("oem")->writesize = 1;
  config.part("oem")->oobsize = 0;
  return config;
}

std::string bytes(size_t n, char c) { return std::string(n, c); }

TEST(SimFlash, EraseSetsOnesAndWritesOnlyClearBits) {
  SimCamera cam(small_camera());
  Platform& p = platform();
  // /dev/mtd5 is fs1, as the device_bytes checks and the flash log show.
  const int fd = p.open("/dev/mtd5", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  MtdInfo info;
  ASSERT_EQ(p.mtd_get_info(fd, &info), 0);
  EXPECT_EQ(info.type, kMtdNandFlash);
  EXPECT_EQ(info.size, 4 * kSmallBlock);
  EXPECT_EQ(info.erasesize, kSmallBlock);
  EXPECT_EQ(info.writesize, kSmallPage);
  EXPECT_EQ(info.oobsize, 64u);

  // Two writes to the same page AND into it, since flash bits only clear: 0x0f & 0x3c = 0x0c. The
  // untouched first page reading 0xFF shows the device starts erased.
  EXPECT_EQ(p.pwrite(fd, bytes(kSmallPage, '\x0f').data(), kSmallPage, kSmallPage), kSmallPage);
  EXPECT_EQ(p.pwrite(fd, bytes(kSmallPage, '\x3c').data(), kSmallPage, kSmallPage), kSmallPage);
  EXPECT_EQ(cam.device_bytes("fs1", kSmallPage, kSmallPage), bytes(kSmallPage, '\x0c'));
  EXPECT_EQ(cam.device_bytes("fs1", 0, kSmallPage), bytes(kSmallPage, '\xff'));
  // Sequential writes go through the handle's position.
  EXPECT_EQ(p.seek(fd, kSmallBlock, SEEK_SET), kSmallBlock);
  EXPECT_EQ(p.write(fd, bytes(kSmallPage, 'A').data(), kSmallPage), kSmallPage);
  // The position is one page past the seek target, i.e. kSmallBlock + kSmallPage.
  EXPECT_EQ(p.seek(fd, 0, SEEK_CUR), kSmallBlock + kSmallPage);

  // mtd_erase takes {start, length}. Erasing block 0 restores 0xFF there, while the 'A' page in
  // block 1 survives.
  EXPECT_EQ(p.mtd_erase(fd, {0, kSmallBlock}), 0);
  EXPECT_EQ(cam.device_bytes("fs1", 0, kSmallBlock), bytes(kSmallBlock, '\xff'));
  EXPECT_EQ(cam.device_bytes("fs1", kSmallBlock, kSmallPage), bytes(kSmallPage, 'A'));
  EXPECT_EQ(p.close(fd), 0);
  // Every write and erase is logged as op, device, offset and length in hex, with repeated writes
  // logged separately. 0x800 is one page and 0x10000 one block.
  EXPECT_EQ(cam.flash_log(), (std::vector<std::string>{"write /dev/mtd5 0x800 0x800",
                                                       "write /dev/mtd5 0x800 0x800",
                                                       "write /dev/mtd5 0x10000 0x800",
                                                       "erase /dev/mtd5 0x0 0x10000"}));
}

TEST(SimFlash, BadBlocksEndsAndNor) {
  SimCamera cam(small_camera());
  // Zeroing all of fs1 makes erased blocks (0xFF) stand apart from unerased ones.
  cam.put_device_bytes("fs1", 0, bytes(4 * kSmallBlock, '\0'));
  Platform& p = platform();
  const int fd = p.open("/dev/mtd5", O_RDWR, 0);
  // The handle is opened with O_TRUNC on purpose; the fs2 size check further down shows the open
  // changed nothing.
  const int ro = p.open("/dev/mtd6", O_RDONLY | O_TRUNC, 0);
  const int nor = p.open("/dev/mtd8", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_GE(ro, 0);
  ASSERT_GE(nor, 0);
  char buf[kSmallPage];
  // An erase over a bad block erases the blocks before it, then fails.
  EXPECT_EQ(p.mtd_erase(fd, {0, 4 * kSmallBlock}), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(cam.device_bytes("fs1", 0, 2 * kSmallBlock), bytes(2 * kSmallBlock, '\xff'));
  // Block 3 also keeps its zeros, because the erase stops at bad block 2 instead of skipping it.
  EXPECT_EQ(cam.device_bytes("fs1", 2 * kSmallBlock), bytes(2 * kSmallBlock, '\0'));
  // The query accepts any offset inside a block: 2 * kSmallBlock + kSmallPage lies in block 2.
  EXPECT_EQ(p.mtd_get_bad_block(fd, 2 * kSmallBlock + kSmallPage), 1);
  EXPECT_EQ(p.mtd_get_bad_block(fd, kSmallBlock), 0);
  // Transfers running past the end are cut at the end.
  EXPECT_EQ(p.pwrite(fd, bytes(2 * kSmallPage, '\x11').data(), 2 * kSmallPage, 4 * kSmallBlock - kSmallPage), kSmallPage);
  EXPECT_EQ(p.pread(fd, buf, kSmallPage, 4 * kSmallBlock - 10), 10);
  // A read at exactly the end returns 0 rather than failing, unlike the ENOSPC a write at the end
  // gets in the table below.
  EXPECT_EQ(p.pread(fd, buf, kSmallPage, 4 * kSmallBlock), 0);
  // A read-only handle does not write; opening never truncates a device.
  EXPECT_EQ(p.pwrite(ro, buf, kSmallPage, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(cam.device_bytes("fs2").size(), 4u * kSmallBlock);
  // NOR takes any alignment.
  EXPECT_EQ(p.pwrite(nor, "ab", 2, 3), 2);
  // The expected bytes are split into two literals so the escape "\xff" can't swallow the
  // following 'a' as a hex digit. Bytes 3 and 4 hold "ab", and the rest stay 0xFF.
  EXPECT_EQ(cam.device_bytes("oem", 0, 6), "\xff\xff\xff" "ab\xff");
  EXPECT_EQ(p.mtd_unlock(fd, {0, kSmallBlock}), 0);
  EXPECT_EQ(p.mtd_lock(fd, {0, kSmallBlock}), 0);
  for (int h : {fd, ro, nor}) EXPECT_EQ(p.close(h), 0);
}

TEST(SimFlash, ErrnoOfEachRefusal) {
  SimCamera cam(small_camera());
  Platform& p = platform();
  const int fd = p.open("/dev/mtd5", O_RDWR, 0);
  const int nor = p.open("/dev/mtd8", O_RDWR, 0);
  const std::string page = bytes(kSmallPage, '\x55');
  using Call = std::function<long()>;
  // Each case pairs a call with the errno it must leave. Writes must start on a page and cover
  // whole pages. Erases must be block-aligned and end inside the device, so 3 + 2 blocks on a
  // 4-block device is refused. Bad blocks give EIO, NOR has no bad-block query, and seeking to
  // size + 1 fails although size itself is allowed.
  const struct {
    const char* what;
    Call call;
    int error;
  } cases[] = {
      {"unaligned start", [&] { return p.pwrite(fd, page.data(), kSmallPage, 100); }, EINVAL},
      {"partial page", [&] { return p.pwrite(fd, page.data(), 100, 0); }, EINVAL},
      {"bad block write", [&] { return p.pwrite(fd, page.data(), kSmallPage, 2 * kSmallBlock); }, EIO},
      {"write at end", [&] { return p.pwrite(fd, page.data(), kSmallPage, 4 * kSmallBlock); }, ENOSPC},
      {"erase unaligned", [&] { return p.mtd_erase(fd, {kSmallPage, kSmallBlock}); }, EINVAL},
      {"erase partial block", [&] { return p.mtd_erase(fd, {0, kSmallPage}); }, EINVAL},
      {"erase past end", [&] { return p.mtd_erase(fd, {3 * kSmallBlock, 2 * kSmallBlock}); }, EINVAL},
      {"erase bad block", [&] { return p.mtd_erase(fd, {2 * kSmallBlock, kSmallBlock}); }, EIO},
      {"query at end", [&] { return p.mtd_get_bad_block(fd, 4 * kSmallBlock); }, EINVAL},
      {"query on NOR", [&] { return p.mtd_get_bad_block(nor, 0); }, EOPNOTSUPP},
      {"seek past end", [&] { return static_cast<long>(p.seek(fd, 4 * kSmallBlock + 1, SEEK_SET)); },
       EINVAL},
      {"missing device", [&] { return p.open("/dev/mtd11", O_RDWR, 0); }, ENOENT},
  };
  for (const auto& c : cases) {
    // errno is zeroed before each call so a value left by an earlier case can't satisfy the check.
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
  }
}

}  // namespace
}  // namespace upd::test

namespace upd::test {
namespace {

// Runs the command through read_command_output and keeps every piece the callback receives, in
// order. The callback returns true for each piece, and the command's status lands in *status.
std::vector<std::string> pieces_of(const char* command, int* status) {
  std::vector<std::string> pieces;
  *status = platform().read_command_output(command, [&](const char* piece) {
    pieces.emplace_back(piece);
    return true;
  });
  return pieces;
}

TEST(SimCommands, ShellCommandsActOnTheCamera) {
  CameraSpec config = small_camera();
  // Here block 1 is the bad block instead of block 2.
  config.part("fs1")->bad = {1};
  SimCamera cam(config);
  Platform& p = platform();
  cam.put_device_bytes("fs1", 0, std::string(4 * kSmallBlock, '\0'));
  cam.write("/mnt/nand/upfw.log", "x");
  cam.write("/dev/shm/update", "y");

  // With offsets 0 0, blocks 0, 2 and 3 become 0xFF and bad block 1 keeps its zeros. This matches
  // the three erases in the flash log checked at the end.
  EXPECT_EQ(p.run_command("/usr/sbin/flash_erase /dev/mtd5 0 0"), 0);
  EXPECT_EQ(cam.device_bytes("fs1", 0, kSmallBlock), std::string(kSmallBlock, '\xff'));
  EXPECT_EQ(cam.device_bytes("fs1", kSmallBlock, kSmallBlock), std::string(kSmallBlock, '\0'));
  EXPECT_EQ(cam.device_bytes("fs1", 2 * kSmallBlock), std::string(2 * kSmallBlock, '\xff'));
  EXPECT_EQ(test::stderr_of([&] {
              // An unknown device gives status 1 and this single stderr line.
              EXPECT_EQ(p.run_command("/usr/sbin/flash_erase /dev/mtd42 0 0"), 1);
            }),
            "flash_erase: /dev/mtd42: unable to open\n");

  EXPECT_EQ(p.run_command("rm -f /mnt/nand/upfw.log"), 0);
  EXPECT_FALSE(test::file_exists(cam.path("/mnt/nand/upfw.log")));
  // A second rm -f of the now-missing file still returns 0.
  EXPECT_EQ(p.run_command("rm -f /mnt/nand/upfw.log"), 0);
  EXPECT_EQ(p.run_command("chmod 777 /dev/shm/update"), 0);
  EXPECT_EQ(p.exists("/dev/shm/update"), 0);
  // The pipeline reports status 1, but its redirection still leaves an empty file behind.
  EXPECT_EQ(p.run_command("lsof | grep nand > /mnt/nand/lsof.txt"), 1);
  EXPECT_EQ(cam.read("/mnt/nand/lsof.txt"), "");
  EXPECT_EQ(p.run_command("echo 3 > /proc/sys/vm/drop_caches"), 0);
  // The drop_caches write returns 0 without creating /proc/sys in the camera tree.
  EXPECT_FALSE(test::file_exists(cam.path("/proc/sys")));
  for (const char* c : {"sync", "killall -9 anprd;", "ubidetach -d 1 /dev/ubi_ctrl", "reboot"}) {
    EXPECT_EQ(p.run_command(c), 0) << c;
  }

  EXPECT_EQ(test::stdout_of([&] { EXPECT_EQ(p.run_command("cat /proc/mtd "), 0); }),
            cam.read("/proc/mtd"));

  int status = -1;
  // In the matching line, 00040000 is fs1's size (four 0x10000 blocks) and 00010000 its erase
  // size. A grep with no match gives status 1 and no pieces.
  EXPECT_EQ(pieces_of("cat /proc/mtd | grep fs1 \n", &status),
            std::vector<std::string>{"mtd5: 00040000 00010000 \"fs1\"\n"});
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(pieces_of("cat /proc/mtd | grep nothing \n", &status).empty());
  EXPECT_EQ(status, 1);
  // Long lines come in pieces of at most 1023 bytes, as fgets hands them.
  cam.write("/tmp/long", std::string(2000, 'a') + "\nb");
  const auto pieces = pieces_of("cat /tmp/long", &status);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], std::string(1023, 'a'));
  EXPECT_EQ(pieces[1], std::string(977, 'a') + "\n");
  EXPECT_EQ(pieces[2], "b");

  const auto log = cam.command_log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "/usr/sbin/flash_erase /dev/mtd5 0 0");
  // The last three commands are the two greps and cat /tmp/long, so size - 3 is the fs1 grep,
  // logged without its trailing " \n".
  EXPECT_EQ(log[log.size() - 3], "cat /proc/mtd | grep fs1");
  EXPECT_EQ(cam.flash_log(), (std::vector<std::string>{"erase /dev/mtd5 0x0 0x10000",
                                                       "erase /dev/mtd5 0x20000 0x10000",
                                                       "erase /dev/mtd5 0x30000 0x10000"}));
}

TEST(SimMounts, UnmountRemovesTheMountLine) {
  CameraSpec config = small_camera();
  config.mounts = {"/mnt/nand4", "/mnt/nand5"};
  SimCamera cam(config);
  Platform& p = platform();
  std::vector<std::string> dirs;
  ASSERT_EQ(p.read_mount_dirs("/proc/mounts", &dirs), 0);
  EXPECT_EQ(dirs, (std::vector<std::string>{"/", "/proc", "/dev/shm", "/mnt/nand4", "/mnt/nand5"}));

  EXPECT_EQ(p.umount("/mnt/nand4"), 0);
  // Once its line is gone, unmounting the same point again gives EINVAL, whereas /mnt/none gives
  // ENOENT.
  EXPECT_EQ(p.umount("/mnt/nand4"), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(p.umount("/mnt/none"), -1);
  EXPECT_EQ(errno, ENOENT);
  // Only nand4's line is removed; the remaining lines keep their order.
  EXPECT_EQ(cam.read("/proc/mounts"),
            "ubi0:rootfs / ubifs rw,relatime 0 0\n"
            "proc /proc proc rw,relatime 0 0\n"
            "tmpfs /dev/shm tmpfs rw,relatime 0 0\n"
            "ubi1_1 /mnt/nand5 ubifs rw,relatime 0 0\n");
  // \040 is the octal escape /proc/mounts uses for a space, and read_mount_dirs turns it back into
  // one.
  cam.write("/proc/mounts", "a /media/my\\040disk vfat rw 0 0\n");
  dirs.clear();
  ASSERT_EQ(p.read_mount_dirs("/proc/mounts", &dirs), 0);
  EXPECT_EQ(dirs, std::vector<std::string>{"/media/my disk"});
  EXPECT_EQ(p.read_mount_dirs("/proc/none", &dirs), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace upd::test

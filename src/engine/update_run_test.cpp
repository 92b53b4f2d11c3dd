// The update run on a virtual camera: the slot switch, refusals, composed
// failure codes and bad blocks (the choice of components:
// update_run_rules_test.cpp).
#include "engine/update_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/update_run_fixture.h"

namespace upd::test {
namespace {

// The devices of the default partition order.
const char* const kDev[] = {"/dev/mtd0", "/dev/mtd1", "/dev/mtd2", "/dev/mtd3",
                            "/dev/mtd4", "/dev/mtd5", "/dev/mtd6", "/dev/mtd7",
                            "/dev/mtd8", "/dev/mtd9", "/dev/mtd10"};


// Sets the character right after the first occurrence of `marker` to `digit`: with marker "=fs"
// and digit '2', "ubi.mtd=fs1 rw" becomes "ubi.mtd=fs2 rw". The marker must occur with a character
// after it.
std::string replace_digit(std::string text, const std::string& marker, char digit) {
  text[text.find(marker) + marker.size()] = digit;
  return text;
}

// What the run prints for one component before writing it.
std::string job_lines(const char* part, int index, const char* dev, const img_entry& e) {
  // Rebuilds the run's announcement of one component with the same formats as print_job, then the
  // writer's length and CRC lines. The date splits into the year in the high 16 bits, then month
  // and day bytes, and the version into four bytes: 0x2D030530 prints as 45.3.5.48.
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "Update %s partition:[%d]\ndev \t    = %s\noffset   = 0x%08X\n"
                "size\t    = 0x%08X (%d K)\naddr\t    = 0x%08X\nflag\t    = 0x%08X\n"
                "date\t    = %d/%d/%d\n\nversion = %d.%d.%d.%d\n\n"
                "nand_flash_write_file===image_length = 0x%08x\nimage_crc = 0x%08x, 0x%08x\n",
                part, index, dev, e.offset, e.size, static_cast<int>(e.size / 1024), e.addr, e.flag,
                e.date >> 16, (e.date >> 8) & 0xFF, e.date & 0xFF, e.version >> 24,
                (e.version >> 16) & 0xFF, (e.version >> 8) & 0xFF, e.version & 0xFF, e.size,
                e.crc32, e.crc32);
  return buf;
}

// Runs once from each slot; the image always goes into the slot that is not running, and the boot
// strings then name that slot.
TEST(UpdateRun, SuccessFromEitherSlotWritesTheOtherSlotAndSwitches) {
  for (int slot : {1, 2}) {
    SCOPED_TRACE(slot);
    UpdateCamera cam(update_camera_spec(slot));
    cam.put_image(update_image_spec());
    const std::string run_ker = slot == 1 ? "ker1" : "ker2";
    const std::string run_fs = slot == 1 ? "fs1" : "fs2";
    const char* new_ker = slot == 1 ? "ker2" : "ker1";
    const char* new_fs = slot == 1 ? "fs2" : "fs1";
    // Snapshots of the running slot and the environment, taken before the run, so that anything
    // the run did to them shows.
    const std::string ker_before = cam.device_bytes(run_ker);
    const std::string fs_before = cam.device_bytes(run_fs);
    const EnvCopy env_before = cam.flash_env();

    const UpdateOutput r = cam.run_update();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");

    // Written byte for byte, padded with 0xFF to the partition's end.
    EXPECT_TRUE(cam.device_bytes("uboot") == cam.expected_device(UPFW_BLD, "uboot"));
    EXPECT_TRUE(cam.device_bytes(new_ker) == cam.expected_device(UPFW_KER, new_ker));
    EXPECT_TRUE(cam.device_bytes(new_fs) == cam.expected_device(UPFW_FS, new_fs));
    EXPECT_TRUE(cam.device_bytes("ai") == cam.expected_device(UPFW_AI, "ai"));
    // The running slot is never touched.
    EXPECT_TRUE(cam.device_bytes(run_ker) == ker_before);
    EXPECT_TRUE(cam.device_bytes(run_fs) == fs_before);
    // No operation of any kind, not even a read, may reach the running slot's devices.
    EXPECT_EQ(cam.flash_ops_on(cam.device(run_ker)), std::vector<std::string>{});
    EXPECT_EQ(cam.flash_ops_on(cam.device(run_fs)), std::vector<std::string>{});

    const EnvCopy env = cam.flash_env();
    EXPECT_EQ(env.get("uboot"), cam.expected_record(UPFW_BLD, "uboot"));
    EXPECT_EQ(env.get(new_ker), cam.expected_record(UPFW_KER, new_ker));
    EXPECT_EQ(env.get(new_fs), cam.expected_record(UPFW_FS, new_fs));
    EXPECT_EQ(env.get("ai"), cam.expected_record(UPFW_AI, "ai"));
    EXPECT_EQ(env.get(run_ker), env_before.get(run_ker));
    EXPECT_EQ(env.get(run_fs), env_before.get(run_fs));
    // The switch changes only the slot digit after "=fs" in bootargs and after "ker" in bootcmd;
    // every other byte of both strings stays.
    const char other = slot == 1 ? '2' : '1';
    EXPECT_EQ(env.get("bootargs"), replace_digit(env_before.get("bootargs"), "=fs", other));
    EXPECT_EQ(env.get("bootcmd"), replace_digit(env_before.get("bootcmd"), "ker", other));
    // One commit per record and one for both boot strings: each erases
    // each environment copy once.
    size_t env_erases = 0;
    // rfind at position 0 is a starts-with test. /dev/mtd1 holds one environment copy, and 5
    // erases are the four record commits (uboot, kernel, filesystem, AI) plus the one switching
    // commit for both boot strings.
    for (const auto& op : cam.flash_ops_on("/dev/mtd1")) env_erases += op.rfind("erase ", 0) == 0;
    EXPECT_EQ(env_erases, 5u);

    // The verify listing the run prints for each component of the header: every component is dated
    // 2023/10/26, and only the bootloader carries version 45.3.5.48.
    const img_header h = cam.header();
    std::string listing;
    for (int i : {UPFW_BLD, UPFW_KER, UPFW_FS, UPFW_AI}) {
      const img_entry& e = h.entries[i];
      char buf[256];
      std::snprintf(buf, sizeof buf,
                    "%s: \noffset  = 0x%08X\nsize    = 0x%08X (%d K)\naddr    = 0x%08X\n"
                    "flag    = 0x%08X\ndate    = 2023/10/26\ncrc32   = 0x%08X\nversion = %s\n",
                    e.name, e.offset, e.size, static_cast<int>(e.size / 1024), e.addr, e.flag,
                    e.crc32, i == UPFW_BLD ? "45.3.5.48" : "45.8.2.3");
      listing += buf;
    }
    // The whole standard output must match exactly, so every line, and the order uboot [1], kernel
    // [2], filesystem [3], ai [6], are checked. From slot 1 the kernel goes to /dev/mtd4 and the
    // filesystem to /dev/mtd6; from slot 2 they go to /dev/mtd3 and /dev/mtd5.
    const std::string expected =
        "\n\nstart UPFW_run_update\n\nVerify image /dev/shm/updateFM.bin \n" + listing +
        "Get old ptb information!\nGet mtd device information!\n" +
        (slot == 1 ? "  current is fs1 \n  current is ker1 \n"
                   : "  current is fs2 \n  current is ker2 \n") +
        "1111start to check UPFW_BLD===(131072, 2048, 5, 5)\n"
        "ai_val=1, *ai_upfw_val=1, xor=0\n"
        "====== mnt_dir:[/] ======= \n====== mnt_dir:[/proc] ======= \n"
        "====== mnt_dir:[/dev/shm] ======= \n" +
        job_lines("uboot", 1, "/dev/mtd0", h.entries[UPFW_BLD]) +
        job_lines(new_ker, 2, kDev[slot == 1 ? 4 : 3], h.entries[UPFW_KER]) +
        job_lines(new_fs, 3, kDev[slot == 1 ? 6 : 5], h.entries[UPFW_FS]) +
        job_lines("ai", 6, "/dev/mtd10", h.entries[UPFW_AI]) + "\n\n end UPFW_run_update \n\n";
    EXPECT_EQ(r.out, expected);
  }
}

// Refusals: each one comes before anything is unmounted, erased, written or
// committed.
TEST(UpdateRun, RefusalsChangeNothing) {
  const std::string args1 = bootargs_for_slot(1);
  struct Case {
    const char* what;
    int slot;
    std::string bootargs, bootcmd;  // empty: the camera's own
    std::vector<int> drop;          // components the image leaves out
    std::string faults;
    bool corrupt;                   // a component byte changed after the CRC
    int code;
    std::string err;
  };
  // Each case differs from a working camera in one way; the expected code and standard error
  // identify the step that refused.
  const Case cases[] = {
      {"crc", 1, "", "", {}, "", true, -2,
       "check_img_crc rootfs failed\nVerify update firmware faild!\n"},
      {"header", 1, "", "", {}, "open /dev/shm/updateFM.bin after=1", false, -1,
       "open output imager: Input/output error\nimage_get_header_info faild!\n"},
      {"mtd table", 1, "", "", {}, "popen cat errno=EIO", false, -4, "popen /proc/mtd: Input/output error\nget_mtd_info faild!\n"},
      {"nfs", 1, "console=ttyAMA0,115200 root=/dev/nfs", "", {}, "", false, -4,
       "cmdline: console=ttyAMA0,115200 root=/dev/nfs \nbootargs not find fs, maybe NFS!\n"},
      {"switched without reboot", 1, bootargs_for_slot(2), "", {}, "", false, -10,
       "unknow fs partition or current fs mismatch bootargs fs!\n"},
      {"slot unknown", 0, "", "", {}, "", false, -10,
       "unknow fs partition or current fs mismatch bootargs fs!\n"},
      // "=fs" without a slot digit names no slot: the path of no "=fs".
      {"fs digit missing", 1, "console=ttyAMA0 ubi.mtd=fs", "", {}, "", false, -4,
       "cmdline: console=ttyAMA0 ubi.mtd=fs \nbootargs not find fs, maybe NFS!\n"},
      {"bootcmd without ker", 1, "", "bootm 0x82000000", {}, "", false, -4, " bootcmd is null!\n"},
      {"no filesystem", 1, "", "", {UPFW_FS}, "", false, -10, "No filesys image!\n"},
      {"neither filesystem nor kernel", 1, "", "", {UPFW_FS, UPFW_KER}, "", false, -10,
       "No filesys image!\n"},
      {"no kernel", 1, "", "", {UPFW_KER}, "", false, -9, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CameraSpec config = update_camera_spec(c.slot);
    if (!c.bootargs.empty()) config.env[0] = "bootargs=" + c.bootargs;
    if (!c.bootcmd.empty()) config.env[1] = "bootcmd=" + c.bootcmd;
    UpdateCamera cam(config);
    ImageSpec image = update_image_spec();
    for (int index : c.drop) component_of(image, index)->data.clear();
    cam.put_image(image);
    // One bit of the filesystem component's sixth byte is flipped in the image file after its CRC
    // was stored, so the image's CRC pass fails with -2.
    if (c.corrupt) {
      std::string bytes = cam.read(kImagePath);
      bytes[cam.header().entries[UPFW_FS].offset + 5] ^= 0x20;
      cam.write(kImagePath, bytes);
    }
    if (!c.faults.empty()) cam.set_faults(c.faults);
    // The contents of every device before the run; expect_refused_untouched compares them with
    // what is there afterwards.
    const std::vector<std::string> before = all_devices(cam);
    const UpdateOutput r = cam.run_update();
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    expect_refused_untouched(cam, r, before);
  }
}

// The text between two lines of the run's output.
std::string between(const std::string& out, const std::string& from, const std::string& to) {
  // `to` is searched for only after `from`, so an earlier match of `to` is ignored; the result
  // excludes `from` itself, and is "<missing>" when either line is absent.
  const size_t a = out.find(from);
  const size_t b = out.find(to, a == std::string::npos ? 0 : a);
  if (a == std::string::npos || b == std::string::npos) return "<missing>";
  return out.substr(a + from.size(), b - a - from.size());
}

// The " ip=" token leaves the boot arguments (the blank after it stays),
// unless it ends them.
TEST(UpdateRun, IpTokenIsRemovedFromTheNewBootArguments) {
  struct Case {
    std::string bootargs, after, lines;
  };
  // Only the first " ip=" token goes (third case). One that ends the arguments stays, with the "do
  // not have blank" line (second case). One at the very start has no blank before it, so it is not
  // found and nothing is printed (fourth case).
  const Case cases[] = {
      {"console=ttyAMA0,115200 ip=dhcp mem=256M ubi.mtd=fs1 rw",
       "console=ttyAMA0,115200 mem=256M ubi.mtd=fs2 rw", "bootargs have ip\n"},
      {"console=ttyAMA0,115200 ubi.mtd=fs1 ip=dhcp", "console=ttyAMA0,115200 ubi.mtd=fs2 ip=dhcp",
       "bootargs have ip\nbootargs do not have blank\n"},
      {"mem=256M ip=1.2.3.4 ip=dhcp ubi.mtd=fs1", "mem=256M ip=dhcp ubi.mtd=fs2",
       "bootargs have ip\n"},
      {"ip=dhcp ubi.mtd=fs1 rw", "ip=dhcp ubi.mtd=fs2 rw", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bootargs);
    CameraSpec config = update_camera_spec(1);
    config.env[0] = "bootargs=" + c.bootargs;
    UpdateCamera cam(config);
    cam.put_image(update_image_spec());
    const UpdateOutput r = cam.run_update();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(between(r.out, "  current is ker1 \n", "1111start"), c.lines);
    EXPECT_EQ(cam.flash_env().get("bootargs"), c.after);
  }
}

// The kernel digit of the boot command follows the running slot, whatever
// it named before.
TEST(UpdateRun, KernelDigitIsSetFromTheRunningSlot) {
  // The boot command already names ker2 while slot 1 runs; the run still writes ker2 and sets
  // digit 2, because the target is the slot that is not running, whatever the old string said.
  CameraSpec config = update_camera_spec(1);
  config.env[1] = "bootcmd=nand read 0x82000000 ker2 0x400000; bootm 0x82000000";
  UpdateCamera cam(config);
  cam.put_image(update_image_spec());
  const UpdateOutput r = cam.run_update();
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("  current is fs1 \n  current is ker1 \n"), std::string::npos);
  EXPECT_EQ(cam.flash_env().get("bootcmd"), "nand read 0x82000000 ker2 0x400000; bootm 0x82000000");
  EXPECT_TRUE(cam.device_bytes("ker2") == cam.expected_device(UPFW_KER, "ker2"));
}

// A writer or verifier failure of any component stops the run with the
// composed code: nothing after it is written, the boot strings and the
// running slot stay, the components before it are recorded.
TEST(UpdateRun, ComponentFailuresGiveComposedCodes) {
  struct Kind {
    int index;
    const char* part;
    int bit;
  };
  // The order of writing, which the check after each failure relies on. Each bit marks the
  // component in the composed code.
  const Kind kinds[] = {{UPFW_BLD, "uboot", 0x100},
                        {UPFW_KER, "ker2", 0x200},
                        {UPFW_FS, "fs2", 0x400},
                        {UPFW_AI, "ai", 0x80}};
  for (const Kind& k : kinds) {
    for (const bool writer : {true, false}) {
      SCOPED_TRACE(std::string(k.part) + (writer ? " writer" : " verifier"));
      UpdateCamera cam(update_camera_spec(1));
      cam.put_image(update_image_spec());
      const EnvCopy before = cam.flash_env();
      const std::string ker1 = cam.device_bytes("ker1");
      const std::string fs1 = cam.device_bytes("fs1");
      const std::string dev = cam.device(k.part);
      // Fails every pwrite (writer) or pread (verifier) on the component's device with EIO.
      cam.set_faults((writer ? "pwrite " : "pread ") + dev + " errno=EIO\n");
      const UpdateOutput r = cam.run_update();
      // A writer failure composes 0x800 | 10 with the bit, and a verifier failure composes 12 with
      // it. For example, the ker2 writer gives 0xA0A and the ai verifier gives 0x8C.
      EXPECT_EQ(r.code, (writer ? 0x800 | 10 : 12) | k.bit);
      EXPECT_EQ(r.out.find("end UPFW_run_update"), std::string::npos);
      const EnvCopy env = cam.flash_env();
      EXPECT_EQ(env.get("bootargs"), before.get("bootargs"));
      EXPECT_EQ(env.get("bootcmd"), before.get("bootcmd"));
      EXPECT_TRUE(cam.device_bytes("ker1") == ker1);
      EXPECT_TRUE(cam.device_bytes("fs1") == fs1);
      EXPECT_EQ(env.get(k.part), before.get(k.part));
      // Components written before the failing one keep their new records; those after it see no
      // flash operation and keep their old records.
      bool after_failure = false;
      // The kinds are in the order of writing.
      for (const Kind& o : kinds) {
        if (o.index == k.index) {
          after_failure = true;
          continue;
        }
        if (after_failure) {
          EXPECT_EQ(cam.flash_ops_on(cam.device(o.part)), std::vector<std::string>{}) << o.part;
          EXPECT_EQ(env.get(o.part), before.get(o.part));
        } else {
          EXPECT_EQ(env.get(o.part), cam.expected_record(o.index, o.part));
        }
      }
    }
  }
}

// A failed commit of the boot strings: 18, after every component was
// written and recorded.
TEST(UpdateRun, BootStringCommitFailureGives18) {
  UpdateCamera cam(update_camera_spec(1));
  cam.put_image(update_image_spec());
  // Four record commits erase each copy once; the fifth commit fails.
  cam.set_faults("erase /dev/mtd1 after=4\nerase /dev/mtd2 after=4\n");
  const UpdateOutput r = cam.run_update();
  EXPECT_EQ(r.code, 18);
  const std::string tail = "set boot args  faild!\n";
  ASSERT_GE(r.err.size(), tail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
  EXPECT_EQ(r.out.find("end UPFW_run_update"), std::string::npos);
  EXPECT_TRUE(cam.device_bytes("fs2") == cam.expected_device(UPFW_FS, "fs2"));
}

// The partition's bytes after `component` was written into it around the
// bad blocks `bad` (which keep what they held); the good blocks after the
// data are erased.
std::string laid_out(const std::string& component, const std::string& before, uint32_t block,
                     const std::vector<uint32_t>& bad) {
  // The expected layout of a partition after a write. Bad blocks are skipped and keep their bytes;
  // each good block takes the next block of the component, padded with 0xFF. With bad {1} and a
  // component of one and a half blocks, block 0 takes the first block, block 1 stays, block 2
  // takes the rest plus 0xFF, and any later good block is all 0xFF.
  std::string out = before;
  size_t at = 0;
  // The block offset is computed in 64 bits, so the product of index and block size cannot wrap
  // for a large partition.
  for (uint32_t b = 0; uint64_t{b} * block < before.size(); ++b) {
    if (std::find(bad.begin(), bad.end(), b) != bad.end()) continue;
    std::string chunk = at < component.size() ? component.substr(at, block) : "";
    at += chunk.size();
    chunk.resize(block, '\xFF');
    out.replace(uint64_t{b} * block, block, chunk);
  }
  return out;
}

// Bad blocks in the target partitions are skipped by the writer and the
// read-back alike, and keep their bytes.
TEST(UpdateRun, BadBlocksInTheTargetPartitionsAreSkipped) {
  struct Bad {
    const char* part;
    int index;
    std::vector<uint32_t> blocks;
  };
  const Bad bads[] = {{"uboot", UPFW_BLD, {1}},
                      {"ker2", UPFW_KER, {0}},
                      {"fs2", UPFW_FS, {1}},
                      {"ai", UPFW_AI, {0, 1}}};
  CameraSpec config = update_camera_spec(1);
  // Marks the blocks bad in the camera's partition table before the camera is built from it.
  for (const Bad& b : bads) config.part(b.part)->bad = b.blocks;
  UpdateCamera cam(config);
  for (const Bad& b : bads) {
    const uint32_t block = config.part(b.part)->erasesize;
    // Fills each bad block with 'B' so the test can tell a skipped block from one that was written
    // or erased.
    for (uint32_t i : b.blocks) cam.put_device_bytes(b.part, uint64_t{i} * block, std::string(block, 'B'));
  }
  ImageSpec image = update_image_spec();
  // A filesystem that spans more than one block, so its bad block 1 falls inside the data rather
  // than after it.
  component_of(image, UPFW_FS)->data = component_data(UPFW_FS, 20000);  // over one block
  cam.put_image(image);
  std::vector<std::string> before;
  for (const Bad& b : bads) before.push_back(cam.device_bytes(b.part));

  const UpdateOutput r = cam.run_update();
  EXPECT_EQ(r.code, 0) << r.err;
  for (size_t i = 0; i < std::size(bads); ++i) {
    SCOPED_TRACE(bads[i].part);
    EXPECT_TRUE(cam.device_bytes(bads[i].part) ==
                laid_out(cam.component(bads[i].index), before[i], config.part(bads[i].part)->erasesize,
                         bads[i].blocks));
    EXPECT_EQ(cam.flash_env().get(bads[i].part), cam.expected_record(bads[i].index, bads[i].part));
  }
  EXPECT_EQ(cam.flash_env().get("bootargs"), replace_digit(bootargs_for_slot(1), "=fs", '2'));
}

// The whole program: pre-flight, update, log; a reboot into the new slot;
// a second image goes back into slot 1.
TEST(UpdateRun, ProgramUpdatesRebootsAndUpdatesBack) {
  UpdateCamera cam(update_camera_spec(1));
  cam.put_image(update_image_spec());
  const std::map<std::string, std::string> env = {{"UPDATE_SIM_ROOT", cam.root()}};
  // The expected log: 512 bytes of zeros, with "0\n" at offset 0 and the 16-byte "update
  // success!\n" at offset 256.
  std::string log_success(512, '\0');
  log_success.replace(0, 2, "0\n");
  log_success.replace(256, 16, "update success!\n");

  RunResult r = run_program(UPDATE_SIM_BIN, {"-u"}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "update success!\n");
  EXPECT_NE(r.out.find("Begin update /dev/shm/updateFM.bin \n"), std::string::npos);
  EXPECT_EQ(cam.read("/mnt/nand/upfw.log"), log_success);
  EXPECT_TRUE(cam.device_bytes("fs2") == cam.expected_device(UPFW_FS, "fs2"));
  EXPECT_EQ(cam.read("/proc/cmdline"), cmdline_for_slot(1));

  // Reboots the virtual camera into slot 2; its kernel command line then names slot 2.
  r = run_program(UPDATE_SIM_BIN, {"-S", "2"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cam.read("/proc/cmdline"), cmdline_for_slot(2));

  // A second image whose data differs in every component and whose non-bootloader versions are one
  // above kNewFirmware, so each component is new to the camera.
  ImageSpec second = update_image_spec();
  for (auto& c : second.components) {
    if (c.index != UPFW_BLD) c.version = kNewFirmware + 1;
    c.data = component_data(c.index + 10, c.data.size());
  }
  cam.put_image(second);
  const std::string fs2 = cam.device_bytes("fs2");
  r = run_program(UPDATE_SIM_BIN, {"-u"}, env);
  EXPECT_EQ(r.status, 0);
  // This time the program reports the earlier update before it updates again.
  EXPECT_EQ(r.err, "Has update, update again!update success!\n");
  EXPECT_EQ(cam.read("/mnt/nand/upfw.log"), log_success);
  EXPECT_TRUE(cam.device_bytes("ker1") == cam.expected_device(UPFW_KER, "ker1"));
  EXPECT_TRUE(cam.device_bytes("fs1") == cam.expected_device(UPFW_FS, "fs1"));
  // Slot 2 is now running, so its filesystem must stay as the first run left it while slot 1 is
  // written.
  EXPECT_TRUE(cam.device_bytes("fs2") == fs2);
  const EnvCopy after = cam.flash_env();
  EXPECT_EQ(after.get("bootargs"), bootargs_for_slot(1));
  EXPECT_EQ(after.get("bootcmd"), kBootcmdKer1);
  EXPECT_EQ(after.get("fs1"), cam.expected_record(UPFW_FS, "fs1"));
}

}  // namespace
}  // namespace upd::test

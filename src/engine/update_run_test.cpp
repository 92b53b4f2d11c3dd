// The update run on a virtual camera: the choice of components, the slot
// switch, refusals, composed failure codes and bad blocks.
#include "engine/update_run.h"

#include <gtest/gtest.h>
#include <zlib.h>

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


std::string replace_digit(std::string text, const std::string& marker, char digit) {
  text[text.find(marker) + marker.size()] = digit;
  return text;
}

// What the run prints for one component before writing it.
std::string job_lines(const char* part, int index, const char* dev, const img_entry& e) {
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

TEST(UpdateRun, SuccessFromEitherSlotWritesTheOtherSlotAndSwitches) {
  for (int slot : {1, 2}) {
    SCOPED_TRACE(slot);
    UpdateCamera cam(update_camera_spec(slot));
    cam.put_image(update_image_spec());
    const std::string run_ker = slot == 1 ? "ker1" : "ker2";
    const std::string run_fs = slot == 1 ? "fs1" : "fs2";
    const char* new_ker = slot == 1 ? "ker2" : "ker1";
    const char* new_fs = slot == 1 ? "fs2" : "fs1";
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
    EXPECT_EQ(cam.flash_ops_on(cam.device(run_ker)), std::vector<std::string>{});
    EXPECT_EQ(cam.flash_ops_on(cam.device(run_fs)), std::vector<std::string>{});

    const EnvCopy env = cam.flash_env();
    EXPECT_EQ(env.get("uboot"), cam.expected_record(UPFW_BLD, "uboot"));
    EXPECT_EQ(env.get(new_ker), cam.expected_record(UPFW_KER, new_ker));
    EXPECT_EQ(env.get(new_fs), cam.expected_record(UPFW_FS, new_fs));
    EXPECT_EQ(env.get("ai"), cam.expected_record(UPFW_AI, "ai"));
    EXPECT_EQ(env.get(run_ker), env_before.get(run_ker));
    EXPECT_EQ(env.get(run_fs), env_before.get(run_fs));
    const char other = slot == 1 ? '2' : '1';
    EXPECT_EQ(env.get("bootargs"), replace_digit(env_before.get("bootargs"), "=fs", other));
    EXPECT_EQ(env.get("bootcmd"), replace_digit(env_before.get("bootcmd"), "ker", other));
    // One commit per record and one for both boot strings: each erases
    // each environment copy once.
    size_t env_erases = 0;
    for (const auto& op : cam.flash_ops_on("/dev/mtd1")) env_erases += op.rfind("erase ", 0) == 0;
    EXPECT_EQ(env_erases, 5u);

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
      {"fs digit missing", 1, "console=ttyAMA0 ubi.mtd=fs", "", {}, "", false, -10,
       "unknow fs partition or current fs mismatch bootargs fs!\n"},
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
    if (c.corrupt) {
      std::string bytes = cam.read(kImagePath);
      bytes[cam.header().entries[UPFW_FS].offset + 5] ^= 0x20;
      cam.write(kImagePath, bytes);
    }
    if (!c.faults.empty()) cam.set_faults(c.faults);
    const std::vector<std::string> before = all_devices(cam);
    const UpdateOutput r = cam.run_update();
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    expect_refused_untouched(cam, r, before);
  }
}

// The text between two lines of the run's output.
std::string between(const std::string& out, const std::string& from, const std::string& to) {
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

// A bootloader is written only for the installed memory variant, and not
// to go back to a lower version.
TEST(UpdateRun, BootloaderRule) {
  struct Case {
    const char* what;
    bool record;  // the camera has a "uboot" record (45.3.5.47)
    uint32_t version;
    bool written;
    int code;
    const char* line;
  };
  const Case cases[] = {
      {"same", true, 0x2D03052F, true, 0, "(131072, 2048, 5, 5)"},
      {"higher build", true, 0x2D030530, true, 0, "(131072, 2048, 5, 5)"},
      {"higher major", true, 0x2D04052F, true, 0, "(131072, 2048, 5, 5)"},
      {"other memory variant", true, 0x2D03032F, false, 0, "(131072, 2048, 3, 5)"},
      {"lower", true, 0x2D03052E, false, 0, "(131072, 2048, 5, 5)"},
      {"no record, variant 0", false, 0x2D030030, true, 0x10F, "(131072, 2048, 0, 0)"},
      {"no record, variant 5", false, 0x2D030530, false, 0, "(131072, 2048, 5, 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CameraSpec config = update_camera_spec(1);
    if (!c.record) config.env.erase(config.env.begin() + 3);
    UpdateCamera cam(config);
    const std::string installed(4096, 'U');
    cam.put_device_bytes("uboot", 0, installed);
    ImageSpec image = update_image_spec();
    component_of(image, UPFW_BLD)->version = c.version;
    cam.put_image(image);
    const std::string bootargs = cam.flash_env().get("bootargs");
    const UpdateOutput r = cam.run_update();
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.out.find(std::string("1111start to check UPFW_BLD===") + c.line + "\n"),
              std::string::npos);
    EXPECT_EQ(r.out.find("Update uboot partition:[1]") != std::string::npos ||
                  r.out.find("Update  partition:[1]") != std::string::npos,
              c.written);
    const EnvCopy env = cam.flash_env();
    if (c.written) {
      EXPECT_TRUE(cam.device_bytes("uboot") == cam.expected_device(UPFW_BLD, "uboot"));
    } else {
      EXPECT_EQ(cam.device_bytes("uboot", 0, installed.size()), installed);
      EXPECT_EQ(cam.flash_ops_on("/dev/mtd0"), std::vector<std::string>{});
    }
    if (c.record && c.written) {
      EXPECT_EQ(env.get("uboot"), cam.expected_record(UPFW_BLD, "uboot"));
    } else if (c.record) {
      EXPECT_EQ(env.get("uboot"), record_text("uboot", kInstalledBootloader, 131072, kInstalledDate));
    } else {
      EXPECT_EQ(env.get("uboot"), "<unset>");
    }
    if (c.code == 0x10F) {
      // The record cannot be found; nothing after the bootloader is
      // written and the boot strings stay.
      EXPECT_EQ(cam.flash_ops_on("/dev/mtd4"), std::vector<std::string>{});
      EXPECT_EQ(env.get("bootargs"), bootargs);
    }
  }
}

// Both bootloader entries matching: both are written, index 5 last, whose
// values the record keeps.
TEST(UpdateRun, BothBootloaderEntriesAreWrittenInIndexOrder) {
  UpdateCamera cam(update_camera_spec(1));
  ImageSpec image = update_image_spec();
  image.components.push_back({UPFW_BLD2, "uboot2", 0x2D030531, 0x07E70B01, 0, 0, true,
                              component_data(UPFW_BLD2, 140000)});
  cam.put_image(image);
  const UpdateOutput r = cam.run_update();
  EXPECT_EQ(r.code, 0);
  const size_t first = r.out.find("Update uboot partition:[1]\n");
  const size_t second = r.out.find("Update uboot partition:[5]\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, r.out.find("Update ker2 partition:[2]\n") == std::string::npos
                        ? std::string::npos
                        : r.out.size());
  EXPECT_TRUE(cam.device_bytes("uboot") == cam.expected_device(UPFW_BLD2, "uboot"));
  EXPECT_EQ(cam.flash_env().get("uboot"), cam.expected_record(UPFW_BLD2, "uboot"));
}

// `data` with four bytes appended that make its CRC-32 0: the bytes undo
// the CRC register's last four steps, from the register that ends in 0.
std::vector<uint8_t> with_crc_zero(std::vector<uint8_t> data) {
  uint32_t table[256];
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t r = n;
    for (int k = 0; k < 8; ++k) r = (r >> 1) ^ ((r & 1) ? 0xEDB88320u : 0);
    table[n] = r;
  }
  const uint32_t before = ~static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  uint32_t r = 0xFFFFFFFFu;  // the register whose inversion is 0
  for (int step = 0; step < 4; ++step) {
    uint32_t i = 0;
    while ((table[i] >> 24) != (r >> 24)) ++i;
    r = ((r ^ table[i]) << 8) | i;
  }
  const uint32_t tail = r ^ before;
  for (int k = 0; k < 4; ++k) data.push_back(static_cast<uint8_t>(tail >> (8 * k)));
  return data;
}

// The AI partition: chosen on "/tmp/ai_update", on another AI variant or on
// a component CRC other than the installed one (0), and only ever with a
// component the image carries; otherwise it is left as it is. A component
// whose CRC is 0 is chosen only by the first two.
TEST(UpdateRun, AiRule) {
  struct Case {
    const char* ai_type;  // nullptr: no /tmp/ai_type
    bool ai_update;
    bool component;
    bool crc_zero;        // the component's CRC-32 is 0, the installed one's
    uint64_t ai_upfw_val;
    const char* line;
    bool chosen;
  };
  const Case cases[] = {
      {nullptr, false, true, false, 1, "ai_val=1, *ai_upfw_val=1, xor=0", true},
      {"", false, true, false, 1, "ai_val=1, *ai_upfw_val=1, xor=0", true},
      {"abc", false, true, false, 1, "ai_val=1, *ai_upfw_val=1, xor=0", true},
      {"6\n", false, true, false, 0x40, "ai_val=40, *ai_upfw_val=40, xor=0", true},
      {" 63", false, true, false, 1, "ai_val=8000000000000000, *ai_upfw_val=1, xor=8000000000000001", true},
      {"-1", false, true, false, 1, "ai_val=0, *ai_upfw_val=1, xor=1", true},
      {"64", false, true, false, 1, "ai_val=0, *ai_upfw_val=1, xor=1", true},
      {nullptr, false, true, false, 0x41, "ai_val=1, *ai_upfw_val=41, xor=40", true},
      {nullptr, true, true, false, 1, "ai_val=1, *ai_upfw_val=1, xor=0", true},
      // Without an AI component nothing is erased, whatever asks for it.
      {nullptr, false, false, false, 1, "ai_val=1, *ai_upfw_val=1, xor=0", false},
      {nullptr, true, false, false, 1, "ai_val=1, *ai_upfw_val=1, xor=0", false},
      {"6", false, false, false, 1, "ai_val=40, *ai_upfw_val=1, xor=41", false},
      {nullptr, false, false, false, 0x41, "ai_val=1, *ai_upfw_val=41, xor=40", false},
      // The same AI variant, no request and the installed CRC: left alone.
      {nullptr, false, true, true, 1, "ai_val=1, *ai_upfw_val=1, xor=0", false},
      {"0", false, true, true, 1, "ai_val=1, *ai_upfw_val=1, xor=0", false},
      {nullptr, true, true, true, 1, "ai_val=1, *ai_upfw_val=1, xor=0", true},
      {nullptr, false, true, true, 0x41, "ai_val=1, *ai_upfw_val=41, xor=40", true},
      {"6", false, true, true, 1, "ai_val=40, *ai_upfw_val=1, xor=41", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    UpdateCamera cam(update_camera_spec(1));
    const std::string installed(8192, 'A');
    cam.put_device_bytes("ai", 0, installed);
    if (c.ai_type != nullptr) cam.write("/tmp/ai_type", c.ai_type);
    if (c.ai_update) cam.write("/tmp/ai_update", "");
    ImageSpec image = update_image_spec();
    image.ai_upfw_val = c.ai_upfw_val;
    if (!c.component) component_of(image, UPFW_AI)->data.clear();
    if (c.crc_zero) {
      // Unpadded: the entry's CRC covers exactly these bytes.
      component_of(image, UPFW_AI)->pad = false;
      std::vector<uint8_t>& data = component_of(image, UPFW_AI)->data;
      data = with_crc_zero(data);
      ASSERT_EQ(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())),
                0u);
    }
    cam.put_image(image);
    const UpdateOutput r = cam.run_update();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(std::string("\n") + c.line + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Update ai partition:[6]") != std::string::npos, c.chosen);
    if (c.chosen) {
      EXPECT_TRUE(cam.device_bytes("ai") == cam.expected_device(UPFW_AI, "ai"));
      EXPECT_EQ(cam.flash_env().get("ai"), cam.expected_record(UPFW_AI, "ai"));
    } else {
      EXPECT_EQ(cam.device_bytes("ai", 0, installed.size()), installed);
      EXPECT_EQ(cam.flash_ops_on("/dev/mtd10"), std::vector<std::string>{});
      EXPECT_EQ(cam.flash_env().get("ai"), record_text("ai", kInstalledFirmware, 4096, kInstalledDate));
    }
  }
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
      cam.set_faults((writer ? "pwrite " : "pread ") + dev + " errno=EIO\n");
      const UpdateOutput r = cam.run_update();
      EXPECT_EQ(r.code, (writer ? 0x800 | 10 : 12) | k.bit);
      EXPECT_EQ(r.out.find("end UPFW_run_update"), std::string::npos);
      const EnvCopy env = cam.flash_env();
      EXPECT_EQ(env.get("bootargs"), before.get("bootargs"));
      EXPECT_EQ(env.get("bootcmd"), before.get("bootcmd"));
      EXPECT_TRUE(cam.device_bytes("ker1") == ker1);
      EXPECT_TRUE(cam.device_bytes("fs1") == fs1);
      EXPECT_EQ(env.get(k.part), before.get(k.part));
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
  std::string out = before;
  size_t at = 0;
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
  for (const Bad& b : bads) config.part(b.part)->bad = b.blocks;
  UpdateCamera cam(config);
  for (const Bad& b : bads) {
    const uint32_t block = config.part(b.part)->erasesize;
    for (uint32_t i : b.blocks) cam.put_device_bytes(b.part, uint64_t{i} * block, std::string(block, 'B'));
  }
  ImageSpec image = update_image_spec();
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

  r = run_program(UPDATE_SIM_BIN, {"-S", "2"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cam.read("/proc/cmdline"), cmdline_for_slot(2));

  ImageSpec second = update_image_spec();
  for (auto& c : second.components) {
    if (c.index != UPFW_BLD) c.version = kNewFirmware + 1;
    c.data = component_data(c.index + 10, c.data.size());
  }
  cam.put_image(second);
  const std::string fs2 = cam.device_bytes("fs2");
  r = run_program(UPDATE_SIM_BIN, {"-u"}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Has update, update again!update success!\n");
  EXPECT_EQ(cam.read("/mnt/nand/upfw.log"), log_success);
  EXPECT_TRUE(cam.device_bytes("ker1") == cam.expected_device(UPFW_KER, "ker1"));
  EXPECT_TRUE(cam.device_bytes("fs1") == cam.expected_device(UPFW_FS, "fs1"));
  EXPECT_TRUE(cam.device_bytes("fs2") == fs2);
  const EnvCopy after = cam.flash_env();
  EXPECT_EQ(after.get("bootargs"), bootargs_for_slot(1));
  EXPECT_EQ(after.get("bootcmd"), kBootcmdKer1);
  EXPECT_EQ(after.get("fs1"), cam.expected_record(UPFW_FS, "fs1"));
}

}  // namespace
}  // namespace upd::test

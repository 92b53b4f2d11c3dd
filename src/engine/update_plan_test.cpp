// The update run's plan on a virtual camera: refusals found before the
// first erase, the bootloader and AI partition left alone when they do not
// change, and pages of 0xFF left erased.
#include "engine/update_plan.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/flash_counts.h"
#include "support/capture.h"
#include "engine/update_run.h"
#include "platform/sim/sim_platform.h"
#include "support/update_run_fixture.h"

namespace upd::test {
namespace {


// The component as the writer lays it: padded with 0xFF to whole pages.
std::string padded(const std::string& component, size_t page = 2048) {
  std::string bytes = component;
  bytes.resize((bytes.size() + page - 1) / page * page, '\xFF');
  return bytes;
}

// A plan that cannot be carried out is refused before anything is erased,
// written, unmounted or committed, with the code and the messages that the
// failing writer or commit would have given.
TEST(UpdatePlan, RefusalsComeBeforeTheFirstErase) {
  struct Case {
    const char* what;
    int index;               // component made too big (0: none)
    size_t size;
    std::vector<uint32_t> ker2_bad;  // bad blocks of ker2
    std::string faults;      // set after the environment was loaded
    std::string mtd2_info;   // replaces /dev/mtd2's geometry after the load
    int code;
    std::string err;
  };
  // Components are padded to 2048 bytes in the image: 70000 takes 71680.
  const std::string too_big =
      "Image 71680 bytes, NAND page 2048 bytes, OOB area 64 bytes, device size 65536 bytes\n"
      "Input file does not fit into device!\n";
  const Case cases[] = {
      {"kernel too big", UPFW_KER, 70000, {}, "", "", 0xA07, too_big},
      {"filesystem too big", UPFW_FS, 70000, {}, "", "", 0xC07, too_big},
      {"AI component too big", UPFW_AI, 70000, {}, "", "", 0x887, too_big},
      {"kernel fits the partition but not its good blocks", UPFW_KER, 50000, {1}, "", "", 0xA07,
       "Image 51200 bytes, NAND page 2048 bytes, OOB area 64 bytes, device size 65536 bytes\n"
       "Input file does not fit into device!\n"},
      {"filesystem partition cannot be opened", 0, 0, {}, "open /dev/mtd6 errno=EACCES", "", 0xC02,
       "open flash: Permission denied\n"},
      {"environment copy not writable", 0, 0, {}, "open /dev/mtd2 errno=EACCES", "", 0x111,
       "Can't open /dev/mtd2: Permission denied\nError: can't write fw_env to flash\n"
       "set firmware info  faild!\n"},
      {"environment copy with another erase size", 0, 0, {}, "", "type=4\nerasesize=1048576\n", 0x111,
       "MTD erase error on /dev/mtd2: Invalid argument\nError: can't write fw_env to flash\n"
       "set firmware info  faild!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CameraSpec config = update_camera_spec(1);
    config.part("ker2")->bad = c.ker2_bad;
    UpdateCamera cam(config);
    ImageSpec image = update_image_spec();
    if (c.index != 0) component_of(image, c.index)->data = component_data(c.index, c.size);
    cam.put_image(image);
    if (!c.faults.empty()) cam.set_faults(c.faults);
    if (!c.mtd2_info.empty()) cam.write("/dev/mtd2.info", c.mtd2_info);
    const std::vector<std::string> before = all_devices(cam);
    const UpdateOutput r = cam.run_update();
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    expect_refused_untouched(cam, r, before);
  }
}

// The plan as a value: targets, capacity after bad blocks, the rule's
// reasons, the records that change and the boot strings before and after.
TEST(UpdatePlan, PlanDescribesTheRun) {
  CameraSpec config = update_camera_spec(1);
  config.part("fs2")->bad = {2};
  UpdateCamera cam(config);
  cam.put_image(update_image_spec());
  UpdatePlan plan;
  int built = -1;
  int checked = -1;
  stdout_of([&] {
    built = update_plan_build(cam.run(), kImagePath, &plan);
    checked = update_plan_check(cam.run(), kImagePath, &plan);
  });
  ASSERT_EQ(built, 0);
  ASSERT_EQ(checked, 0);
  EXPECT_EQ(plan.slot, 1);
  EXPECT_EQ(std::string(plan.bootargs_before), bootargs_for_slot(1));
  std::string after = bootargs_for_slot(1);
  after[after.find("=fs") + 3] = '2';
  EXPECT_EQ(std::string(plan.table.bootargs), after);
  struct Want {
    int index;
    bool chosen;
    const char* dev;
    const char* part;
    uint64_t capacity;
    const char* reason;
  };
  const Want wants[] = {
      {UPFW_BLD, true, "/dev/mtd0", "uboot", 4 * 65536, "not older than installed"},
      {UPFW_KER, true, "/dev/mtd4", "ker2", 4 * 16384, "always"},
      {UPFW_FS, true, "/dev/mtd6", "fs2", 3 * 16384, "always"},
      {UPFW_BLD2, false, "", "", 0, "not in the image"},
      {UPFW_AI, true, "/dev/mtd10", "ai", 4 * 16384, "content differs"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.index);
    const PlanComponent& c = plan.components[w.index];
    EXPECT_EQ(c.chosen, w.chosen);
    EXPECT_EQ(std::string(c.job.dev), w.dev);
    EXPECT_EQ(std::string(c.job.part_name), w.part);
    EXPECT_EQ(c.target.capacity, w.capacity);
    EXPECT_STREQ(plan_reason_text(c.reason), w.reason);
    EXPECT_FALSE(c.unchanged);
    EXPECT_EQ(c.record_changes, w.chosen);
  }
  EXPECT_EQ(plan.components[UPFW_BLD].installed.version, kInstalledBootloader);
  EXPECT_EQ(plan.components[UPFW_BLD].job.version, kNewBootloader);
  // Building and checking wrote nothing.
  EXPECT_EQ(cam.flash_log(), std::vector<std::string>{});
}

// The run carries out the plan it is given and decides nothing again: a
// component dropped from a checked plan is not written and keeps its
// record; a component sent to another partition lands there, is read back
// from there and recorded under that partition's name.
TEST(UpdatePlan, RunFollowsAChangedPlan) {
  struct Case {
    const char* what;
    void (*edit)(UpdatePlan* plan);
    const char* ai_goes_to;  // partition that ends up holding the AI component; nullptr: none
  };
  const Case cases[] = {
      {"AI component dropped", [](UpdatePlan* plan) { plan->components[UPFW_AI].chosen = false; },
       nullptr},
      {"AI component sent to oem",
       [](UpdatePlan* plan) {
         PlanComponent& ai = plan->components[UPFW_AI];
         std::snprintf(ai.job.dev, sizeof ai.job.dev, "%s", plan->mtd[kPartOem].dev);
         std::snprintf(ai.job.part_name, sizeof ai.job.part_name, "oem");
         ai.unchanged = false;
         ai.read_in_plan = false;
       },
       "oem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateCamera cam(update_camera_spec(1));
    cam.put_image(update_image_spec());
    const std::string ai_before = cam.device_bytes("ai");
    const std::string oem_before = cam.device_bytes("oem");
    const std::string ai_record = cam.flash_env().get("ai");
    UpdatePlan plan;
    int r = -1;
    const Captured out = capture_output([&] {
      r = update_plan_build(cam.run(), kImagePath, &plan);
      if (r == 0) r = update_plan_check(cam.run(), kImagePath, &plan);
      if (r != 0) return;
      c.edit(&plan);
      r = update_plan_run(cam.run(), kImagePath, &plan);
    });
    ASSERT_EQ(r, 0) << out.err;
    const EnvCopy env = cam.flash_env();
    EXPECT_TRUE(cam.device_bytes("ker2") == cam.expected_device(UPFW_KER, "ker2"));
    EXPECT_TRUE(cam.device_bytes("fs2") == cam.expected_device(UPFW_FS, "fs2"));
    EXPECT_EQ(env.get("bootargs"), bootargs_for_slot(2));
    EXPECT_TRUE(cam.device_bytes("ai") == ai_before);
    EXPECT_EQ(env.get("ai"), ai_record);
    if (c.ai_goes_to != nullptr) {
      EXPECT_TRUE(cam.device_bytes("oem") == cam.expected_device(UPFW_AI, "oem"));
      EXPECT_EQ(env.get("oem"), cam.expected_record(UPFW_AI, "oem"));
      EXPECT_NE(out.out.find("Update oem partition:[6]\ndev \t    = /dev/mtd8\n"), std::string::npos)
          << out.out;
    } else {
      EXPECT_TRUE(cam.device_bytes("oem") == oem_before);
      EXPECT_EQ(out.out.find("Update ai partition"), std::string::npos) << out.out;
      EXPECT_EQ(cam.flash_ops_on("/dev/mtd10"), std::vector<std::string>{});
    }
  }
}

// A bootloader or AI component that the partition already holds, page for
// page around bad blocks, is neither erased nor written: one line says so,
// then it is read back and recorded as always. One differing byte, even in
// the padding of the last page, rewrites it.
TEST(UpdatePlan, UnchangedBootloaderAndAiAreNotRewritten) {
  struct Case {
    const char* what;
    std::vector<uint32_t> uboot_bad;
    int flip;  // offset in the padded bootloader changed on flash; -1: none
    bool unchanged;
  };
  const Case cases[] = {
      {"same", {}, -1, true},
      {"same around a bad first block", {0}, -1, true},
      {"last byte of the padding differs", {}, 131071, false},
      {"first byte differs", {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CameraSpec config = update_camera_spec(1);
    config.part("uboot")->bad = c.uboot_bad;
    UpdateCamera cam(config);
    cam.put_image(update_image_spec());
    const uint32_t block = config.part("uboot")->erasesize;
    const uint64_t at = c.uboot_bad.empty() ? 0 : block;
    std::string bld = padded(cam.component(UPFW_BLD));
    ASSERT_EQ(bld.size(), 131072u);
    if (c.flip >= 0) bld[c.flip] = static_cast<char>(bld[c.flip] ^ 0x01);
    cam.put_device_bytes("uboot", at, bld);
    cam.put_device_bytes("ai", 0, padded(cam.component(UPFW_AI)));
    const std::string uboot_before = cam.device_bytes("uboot");

    const UpdateOutput r = cam.run_update();
    EXPECT_EQ(r.code, 0) << r.err;
    // The read-back reports the bad block as always.
    EXPECT_EQ(r.err, c.uboot_bad.empty() ? "" : "Bad block at 0, 1 block(s) from 0 will be skipped\n");
    const img_header h = cam.header();
    const std::string ai_line = "Update ai partition: unchanged, not rewritten\n";
    const std::string uboot_line = "Update uboot partition: unchanged, not rewritten\n";
    char tail[128];
    std::snprintf(tail, sizeof tail, "image_length = 0x%08x\nimage_crc = 0x%08x, 0x%08x\n",
                  h.entries[UPFW_BLD].size, h.entries[UPFW_BLD].crc32, h.entries[UPFW_BLD].crc32);
    EXPECT_NE(r.out.find("version = 45.3.5.48\n\n" + (c.unchanged ? uboot_line : "nand_flash_write_file===") + tail),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(ai_line), std::string::npos);
    EXPECT_EQ(cam.flash_ops_on("/dev/mtd10"), std::vector<std::string>{});
    if (c.unchanged) {
      EXPECT_EQ(cam.flash_ops_on("/dev/mtd0"), std::vector<std::string>{});
      EXPECT_TRUE(cam.device_bytes("uboot") == uboot_before);
    } else {
      EXPECT_TRUE(cam.device_bytes("uboot") == cam.expected_device(UPFW_BLD, "uboot"));
    }
    // Recorded as after a write.
    const EnvCopy env = cam.flash_env();
    EXPECT_EQ(env.get("uboot"), cam.expected_record(UPFW_BLD, "uboot"));
    EXPECT_EQ(env.get("ai"), cam.expected_record(UPFW_AI, "ai"));
  }
}

// The virtual camera, counting the bytes read from one flash device.
class DeviceReadCountingSim : public SimPlatform {
 public:
  DeviceReadCountingSim(const std::string& root, std::string dev)
      : SimPlatform(root), dev_(std::move(dev)) {}
  int open(const char* path, int flags, unsigned mode) override {
    const int fd = SimPlatform::open(path, flags, mode);
    if (fd >= 0 && dev_ == path) fds_.insert(fd);
    return fd;
  }
  int close(int fd) override {
    fds_.erase(fd);
    return SimPlatform::close(fd);
  }
  ssize_t pread(int fd, void* buf, size_t count, uint64_t offset) override {
    const ssize_t n = SimPlatform::pread(fd, buf, count, offset);
    if (n > 0 && fds_.count(fd) != 0) bytes_read_ += static_cast<uint64_t>(n);
    return n;
  }
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  std::string dev_;
  std::set<int> fds_;
  uint64_t bytes_read_ = 0;
};

// The bootloader partition is read once: an unchanged bootloader only by
// the comparison, whose reading is its read-back; a rewritten one by the
// comparison (up to the first page that differs) and once more after its
// write.
TEST(UpdatePlan, BootloaderIsReadOnceAndReadBackOnceAfterAWrite) {
  struct Case {
    const char* what;
    int flip;             // offset in the padded bootloader changed on flash; -1: none
    uint64_t bytes_read;  // from the bootloader partition
  };
  constexpr uint64_t kBootloader = 131072;  // the image's bootloader entry: 64 pages
  const Case cases[] = {
      {"unchanged", -1, kBootloader},
      {"first byte differs", 0, 2048 + kBootloader},
      {"last byte differs", 131071, 2 * kBootloader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateCamera cam(update_camera_spec(1));
    cam.put_image(update_image_spec());
    ASSERT_EQ(cam.header().entries[UPFW_BLD].size, kBootloader);
    std::string bld = padded(cam.component(UPFW_BLD));
    if (c.flip >= 0) bld[c.flip] = static_cast<char>(bld[c.flip] ^ 0x01);
    cam.put_device_bytes("uboot", 0, bld);
    DeviceReadCountingSim counting(cam.root(), cam.device("uboot"));
    Platform* previous = set_platform(&counting);
    const UpdateOutput r = cam.run_update();
    set_platform(previous);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(counting.bytes_read(), c.bytes_read);
    EXPECT_TRUE(cam.device_bytes("uboot") == cam.expected_device(UPFW_BLD, "uboot"));
    EXPECT_EQ(cam.flash_env().get("uboot"), cam.expected_record(UPFW_BLD, "uboot"));
  }
}

// Pages that hold only 0xFF are left erased by the writer: the flash
// operations name only the other pages, the partition reads back the
// component, and the counters tell written from skipped pages.
TEST(UpdatePlan, PagesOfOnlyFFAreLeftErased) {
  UpdateCamera cam(update_camera_spec(1));
  ImageSpec image = update_image_spec();
  // Kernel: page 0 data, pages 1 and 2 all 0xFF, page 3 data, then a short
  // last page of 0xFF that the padding completes.
  std::vector<uint8_t> kernel(4 * 2048 + 100, 0xFF);
  for (size_t i = 0; i < 2048; ++i) kernel[i] = static_cast<uint8_t>(i);
  for (size_t i = 3 * 2048; i < 4 * 2048; ++i) kernel[i] = static_cast<uint8_t>(i * 3);
  component_of(image, UPFW_KER)->data = kernel;
  cam.put_image(image);
  cam.put_device_bytes("ker2", 0, std::string(16384, 'K'));
  cam.flash_counts() = FlashCounts{};
  const UpdateOutput r = cam.run_update();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(cam.flash_ops_on("/dev/mtd4"),
            (std::vector<std::string>{"erase /dev/mtd4 0x0 0x4000", "erase /dev/mtd4 0x4000 0x4000",
                                      "erase /dev/mtd4 0x8000 0x4000", "erase /dev/mtd4 0xc000 0x4000",
                                      "write /dev/mtd4 0x0 0x800", "write /dev/mtd4 0x1800 0x800"}));
  EXPECT_TRUE(cam.device_bytes("ker2") == cam.expected_device(UPFW_KER, "ker2"));
  // Kernel 2 of 5 pages, bootloader 35 of 64 (the image pads it with 0xFF
  // to 128 KiB), filesystem 5, AI 2; 3 pages of the kernel skipped. Each of the 5 commits writes the 128 pages of both
  // copies' images and skips the 128 erased pages of each block's second
  // half.
  const FlashCounts& n = cam.flash_counts();
  EXPECT_EQ(n.pages_written, 2u + 35 + 5 + 2 + 5 * 2 * 128);
  EXPECT_EQ(n.pages_skipped, 3u + 29 + 5 * 2 * 128);
  EXPECT_EQ(n.blocks_erased, 4u + 4 + 4 + 4 + 5 * 2);
}

}  // namespace
}  // namespace upd::test

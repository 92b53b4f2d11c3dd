// Test support for update runs: a small virtual camera ready to be updated
// (records of the installed firmware, boot strings naming the running slot)
// and an update image in /dev/shm/updateFM.bin, with helpers to run the
// update in-process and to read back what it left on flash.
//
// Typical use:
//   UpdateCamera cam(update_camera_spec(1));
//   cam.put_image(update_image_spec());
//   UpdateOutput r = cam.run_update();
//   EXPECT_EQ(cam.device_bytes("ker2"), cam.expected_device(UPFW_KER, "ker2"));
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/update_run.h"
#include "env/env_store.h"
#include "env/fw_records.h"
#include "image/image_builder.h"
#include "support/image_header.h"
#include "image/img_format.h"
#include "support/capture.h"
#include "support/env_copy.h"
#include "support/sim_camera.h"
#include "platform/sim/boot_loader_env.h"

namespace upd::test {

// The installed firmware of a camera ready to be updated.
constexpr uint32_t kInstalledBootloader = 0x2D03052F;  // 45.3.5.47 (1 GB DDR variant)
constexpr uint32_t kInstalledFirmware = 0x2D080001;    // 45.8.0.1
constexpr uint32_t kInstalledDate = 0x07E70101;        // 2023/1/1
// The update image's components.
constexpr uint32_t kNewBootloader = 0x2D030530;        // 45.3.5.48
constexpr uint32_t kNewFirmware = 0x2D080203;          // 45.8.2.3
constexpr uint32_t kNewDate = 0x07E70A1A;              // 2023/10/26
constexpr uint64_t kDeviceAiVal = 1;  // the AI bit of a camera without /tmp/ai_type

constexpr char kImagePath[] = "/dev/shm/updateFM.bin";
constexpr char kBootcmdKer1[] = "nand read 0x82000000 ker1 0x400000; bootm 0x82000000";

// The boot arguments that name slot `slot` (those the kernel reports, without
// the line end).
inline std::string bootargs_for_slot(int slot) {
  std::string s = cmdline_for_slot(slot);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

inline std::string record_entry(const char* name, uint32_t version, uint32_t size, uint32_t date) {
  return bootenv::record_entry(name, version, size, date);
}

// The record text a partition gets for a component (as "name=..." entry
// without the "name=").
inline std::string record_text(const char* name, uint32_t version, uint32_t size, uint32_t date) {
  const std::string entry = record_entry(name, version, size, date);
  return entry.substr(entry.find('=') + 1);
}

// Small partitions for fast runs: the bootloader partition takes two padded
// bootloaders (128 KiB each), the slots and the AI partition 64 KiB in
// 16 KiB blocks; the environment keeps its 512 KiB blocks. The environment
// holds the boot strings of the running slot `slot` (1 or 2; 0: the kernel
// names no slot, the boot strings name slot 1) and records of every
// firmware partition.
inline CameraSpec update_camera_spec(int slot = 1) {
  CameraSpec config;
  config.slot = slot;
  for (auto& p : config.parts) {
    if (p.name == "env1" || p.name == "env2") continue;
    if (p.name == "uboot") {
      p.erasesize = 65536;
      p.size = 4 * 65536;
    } else {
      p.erasesize = 16384;
      p.size = 4 * 16384;
    }
  }
  const int named = slot == 2 ? 2 : 1;
  std::string bootcmd = kBootcmdKer1;
  if (named == 2) bootcmd[bootcmd.find("ker1") + 3] = '2';
  config.env = {
      "bootargs=" + bootargs_for_slot(named),
      "bootcmd=" + bootcmd,
      "bootdelay=1",
      record_entry("uboot", kInstalledBootloader, 131072, kInstalledDate),
      record_entry("ker1", kInstalledFirmware, 6144, kInstalledDate),
      record_entry("ker2", kInstalledFirmware, 6144, kInstalledDate),
      record_entry("fs1", kInstalledFirmware, 10240, kInstalledDate),
      record_entry("fs2", kInstalledFirmware, 10240, kInstalledDate),
      record_entry("ai", kInstalledFirmware, 4096, kInstalledDate),
  };
  return config;
}

// Component bytes that differ per component and are not whole pages.
inline std::vector<uint8_t> component_data(int index, size_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(index * 37 + i * 7 + i / 251);
  return data;
}

// An image with bootloader (index 1), kernel, root filesystem and AI
// component that suits the camera of update_camera_spec.
inline ImageSpec update_image_spec() {
  ImageSpec config;
  config.ai_upfw_val = kDeviceAiVal;
  config.components = {
      {UPFW_BLD, "uboot", kNewBootloader, kNewDate, 0, 0, true, component_data(UPFW_BLD, 70000)},
      {UPFW_KER, "kernel", kNewFirmware, kNewDate, 0x80008000, 2, true,
       component_data(UPFW_KER, 5000)},
      {UPFW_FS, "rootfs", kNewFirmware, kNewDate, 0, 0, true, component_data(UPFW_FS, 9000)},
      {UPFW_AI, "ai", kNewFirmware, kNewDate, 0, 0, true, component_data(UPFW_AI, 3000)},
  };
  return config;
}

// The component of `index` in `config`, or nullptr.
inline ImageComponent* component_of(ImageSpec& config, int index) {
  for (auto& c : config.components) {
    if (c.index == index) return &c;
  }
  return nullptr;
}

// A camera like update_camera_spec(1) with slots of 2 MiB kernel and 4 MiB
// root filesystem partitions, and an image like update_image_spec() whose
// kernel and root filesystem fill most of them: an update of some 60 JSON
// progress lines (about 8 KiB), twice what the smallest pipe holds.
inline CameraSpec progress_camera_spec() {
  CameraSpec config = update_camera_spec(1);
  for (PartitionSpec& p : config.parts) {
    if (p.name == "ker1" || p.name == "ker2") p.size = 2 << 20;
    if (p.name == "fs1" || p.name == "fs2") p.size = 4 << 20;
  }
  return config;
}
inline ImageSpec progress_image_spec() {
  ImageSpec image = update_image_spec();
  component_of(image, UPFW_KER)->data = component_data(UPFW_KER, 1500000);
  component_of(image, UPFW_FS)->data = component_data(UPFW_FS, 3000000);
  return image;
}

// `data` with four bytes appended that make its CRC-32 0: the bytes undo
// the CRC register's last four steps, from the register that ends in 0.
inline std::vector<uint8_t> with_crc_zero(std::vector<uint8_t> data) {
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

// What an update run printed and returned.
struct UpdateOutput {
  int code = 0;
  std::string out;
  std::string err;
};

// A camera ready to be updated, installed as the platform, with its
// environment loaded.
class UpdateCamera : public SimCamera {
 public:
  explicit UpdateCamera(const CameraSpec& config = update_camera_spec()) : SimCamera(config) {
    hs_env_load(env());
  }
  ~UpdateCamera() { hs_env_release(env()); }

  // Builds the image and puts it at `camera_path`.
  void put_image(const ImageSpec& config, const std::string& camera_path = kImagePath) {
    std::string error;
    image_.clear();
    ASSERT_TRUE(build_image(config, &image_, &error)) << error;
    write(camera_path, std::string(image_.begin(), image_.end()));
  }
  const std::vector<uint8_t>& image() const { return image_; }
  img_header header() const { return image_header_of(image_); }

  // Runs the update on `camera_path` with the logs cleared first.
  UpdateOutput run_update(const std::string& camera_path = kImagePath) {
    clear_logs();
    UpdateOutput r;
    Captured c = capture_output([&] { r.code = UPFW_run_update(run(), camera_path.c_str()); });
    r.out = std::move(c.out);
    r.err = std::move(c.err);
    return r;
  }

  // The image bytes of component `index` (unpadded size of its entry).
  std::string component(int index) const {
    const img_entry e = header().entries[index];
    return std::string(image_.begin() + e.offset, image_.begin() + e.offset + e.size);
  }
  // What partition `part` holds after component `index` was written to it
  // without bad blocks: the component, then 0xFF to the partition's end.
  std::string expected_device(int index, const std::string& part) const {
    std::string bytes = component(index);
    bytes.resize(device_bytes(part).size(), '\xFF');
    return bytes;
  }
  // The record text an entry of the image gives partition `name`.
  std::string expected_record(int index, const char* name) const {
    const img_entry e = header().entries[index];
    return record_text(name, e.version, e.size, e.date);
  }

  // The environment as the boot loader finds it: both copies must be valid
  // and hold the same entries.
  EnvCopy flash_env() const {
    const EnvCopy a = parse_env_copy(device_bytes("env1"));
    const EnvCopy b = parse_env_copy(device_bytes("env2"));
    EXPECT_TRUE(a.valid);
    EXPECT_TRUE(b.valid);
    EXPECT_EQ(a.entries, b.entries);
    return a;
  }

  // Flash operations (lines of flash_ops.log) that name device `dev`.
  std::vector<std::string> flash_ops_on(const std::string& dev) const {
    std::vector<std::string> ops;
    for (const auto& line : flash_log()) {
      if (line.find(" " + dev + " ") != std::string::npos) ops.push_back(line);
    }
    return ops;
  }

 private:
  std::vector<uint8_t> image_;
};

// Every partition's bytes, to see that a run changed nothing.
inline std::vector<std::string> all_devices(const SimCamera& cam) {
  std::vector<std::string> bytes;
  for (const auto& p : cam.config().parts) bytes.push_back(cam.device_bytes(p.name));
  return bytes;
}

// A run refused before it touched anything: no flash operation, every
// partition as `before`, nothing unmounted or detached, no component begun.
inline void expect_refused_untouched(const SimCamera& cam, const UpdateOutput& r,
                                     const std::vector<std::string>& before) {
  EXPECT_EQ(cam.flash_log(), std::vector<std::string>{});
  EXPECT_TRUE(all_devices(cam) == before);
  for (const auto& command : cam.command_log()) {
    EXPECT_EQ(command.find("ubidetach"), std::string::npos) << command;
  }
  EXPECT_EQ(r.out.find("Update "), std::string::npos) << r.out;
}

}  // namespace upd::test

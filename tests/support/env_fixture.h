// Test fixture of the environment store: a virtual camera with the two
// environment devices, helpers to lay out copies and to read the flash back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "env/env_store.h"
#include "platform/sim/boot_loader_env.h"
#include "support/capture.h"
#include "support/sim_camera.h"
#include "support/test_util.h"

namespace upd::test {

constexpr uint32_t kEnvDeviceSize = 1u << 20;  // two erase blocks

class EnvStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { hs_env_release(env()); }
  void TearDown() override { hs_env_release(env()); }

  // The environment of the fixture's camera.
  BootEnv& env() { return cam_.env(); }

  std::string dev_path(int n) const { return cam_.path("/dev/mtd" + std::to_string(n)); }

  // ROOT/dev/mtdN erased (0xFF) with its info file; `bad` as the info key.
  void make_device(int n, int type, const std::string& bad = "") {
    write_file(dev_path(n), std::string(kEnvDeviceSize, '\xFF'));
    std::string info = "type=" + std::to_string(type) + "\nerasesize=524288\n";
    if (!bad.empty()) info += "bad=" + bad + "\n";
    write_file(dev_path(n) + ".info", info);
  }
  void make_devices(int type) {
    make_device(1, type);
    make_device(2, type);
  }

  // Overwrites `bytes` at `offset` of device N (the host file, no flash rules).
  void poke(int n, uint32_t offset, const std::string& bytes) {
    std::string dev = read_file(dev_path(n));
    dev.replace(offset, bytes.size(), bytes);
    write_file(dev_path(n), dev);
  }
  // Lays a valid copy of `entries` with `flag` at the start of device N.
  void put_copy(int n, const std::vector<std::string>& entries, uint8_t flag) {
    const std::optional<std::string> image = bootenv::make_copy(entries, flag);
    ASSERT_TRUE(image);
    poke(n, 0, *image);
  }
  std::string device(int n) const { return read_file(dev_path(n)); }

  void set_faults(const std::string& rules) { cam_.set_faults(rules); }
  std::string flash_log() const { return log_text("/sim/flash_ops.log"); }
  std::string commands_log() const { return log_text("/sim/commands.log"); }
  // A log file's text; "" while the camera has not written it.
  std::string log_text(const std::string& camera_path) const {
    return file_exists(cam_.path(camera_path)) ? cam_.read(camera_path) : "";
  }

  // Every entry of the loaded environment, in storage order.
  std::vector<std::string> listing() {
    int rc = 0;
    const std::string out = stdout_of([&] { rc = hs_printenv(env()); });
    std::vector<std::string> lines;
    if (rc != 0) return {"<listing failed>"};
    size_t pos = 0;
    while (pos < out.size()) {
      const size_t nl = out.find('\n', pos);
      lines.push_back(out.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return lines;
  }

  // Loads with standard error captured into `err`.
  int load(std::string* err) {
    int rc = 0;
    *err = stderr_of([&] { rc = hs_env_load(env()); });
    return rc;
  }

  BareCamera cam_;
};

inline uint32_t le32_at(const std::string& s, size_t off) {
  return uint32_t{static_cast<uint8_t>(s[off])} | uint32_t{static_cast<uint8_t>(s[off + 1])} << 8 |
         uint32_t{static_cast<uint8_t>(s[off + 2])} << 16 |
         uint32_t{static_cast<uint8_t>(s[off + 3])} << 24;
}

// The data area of the copy at the start of a device image.
inline std::string copy_data(const std::string& dev) {
  return dev.substr(kEnvHeaderSize, kEnvDataSize);
}

// True when the copy at the start of a device image has a matching CRC.
inline bool copy_valid(const std::string& dev) {
  return crc32(0, dev.data() + kEnvHeaderSize, kEnvDataSize) == le32_at(dev, 0);
}

}  // namespace upd::test

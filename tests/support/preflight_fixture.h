// Test support for the pre-flight checks and the identity: cameras with
// firmware records, an identity and hardware facts, and header-only images.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "common/words.h"
#include "engine/pre_check.h"
#include "env/env_store.h"
#include "env/fw_records.h"
#include "image/image_builder.h"
#include "platform/platform.h"
#include "support/outcome_msg.h"
#include "support/capture.h"
#include "support/image_header.h"
#include "support/run_context.h"
#include "support/sim_camera.h"
#include "support/test_util.h"
#include "platform/sim/boot_loader_env.h"

namespace upd::test {

// The platform byte of every image and record in these tests.
constexpr unsigned kPlat = 45;

inline uint32_t ver(unsigned major, unsigned minor, unsigned build, unsigned plat = kPlat) {
  return make_version(plat, major, minor, build);
}
inline uint32_t day(unsigned year, unsigned month, unsigned d) { return make_date(year, month, d); }

// The environment entry of a firmware record.
inline std::string record_entry(const char* name, uint32_t version, uint32_t date) {
  return bootenv::record_entry(name, version, 0x20000, date);
}

// The default camera with small partitions (the environment devices keep
// their size, which the environment copies need).
inline CameraSpec preflight_camera_spec() {
  CameraSpec config;
  for (auto& p : config.parts) {
    if (p.name == "env1" || p.name == "env2") continue;
    p.size = 2 * p.erasesize;
  }
  return config;
}

// The identity that no gate knows ("63" model, '0' everywhere that
// matters, AI code "00"): the built-in default.
inline const std::string kPlainId = "QVD47K6301TB100E0110N00040000000";

// kPlainId with single characters replaced: {{position, character}, ...}.
inline std::string id_with(std::initializer_list<std::pair<size_t, char>> changes) {
  std::string id = kPlainId;
  for (const auto& [pos, c] : changes) id[pos] = c;
  return id;
}

// A header-only image: root filesystem entry (version, date), bootloader
// entry with `bld_date` (0: no bootloader entry), AI-support bits.
inline std::string header_image(uint32_t fs_version, uint32_t fs_date, uint32_t bld_date,
                                uint64_t ai) {
  ImageSpec config;
  config.ai_upfw_val = ai;
  ImageComponent fs;
  fs.index = UPFW_FS;
  fs.name = "fs";
  fs.version = fs_version;
  fs.date = fs_date;
  fs.has_data = false;
  config.components.push_back(fs);
  if (bld_date != 0) {
    ImageComponent bld = fs;
    bld.index = UPFW_BLD;
    bld.name = "bld";
    bld.version = ver(7, 5, 1);
    bld.date = bld_date;
    config.components.push_back(bld);
  }
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_TRUE(build_image(config, &image, &error)) << error;
  // Entries without data keep name and version only: the dates go in here.
  img_header header = image_header_of(image);
  header.entries[UPFW_FS].date = fs_date;
  header.entries[UPFW_BLD].date = bld_date;
  image_put_header(&image, header);
  return std::string(image.begin(), image.end());
}

// Standard output with the mapped address of the PHY probe's line replaced
// by "<addr>" (its value is the platform's business).
inline std::string without_map_base(const std::string& out) {
  static const std::regex kLine("init=====map_base=[^\n]*\n");
  return std::regex_replace(out, kLine, "init=====map_base=<addr>\n");
}

// The update log as bytes: the code field and the message field, each
// zero-padded to 256 bytes.
inline std::string log_bytes(const std::string& code_field, const std::string& message) {
  std::string a = code_field, b = message;
  a.resize(256, '\0');
  b.resize(256, '\0');
  return a + b;
}

// UPFW_pre_check in-process on a freshly loaded environment of the current
// platform (in a run context of its own), with the message buffer zeroed
// first and both output streams captured.
inline int pre_check_captured(const std::string& image, char* msg, std::string* out,
                              std::string* err) {
  BootEnv env(platform());
  TestRun run(env);
  EXPECT_EQ(hs_env_load(env), 0);
  std::memset(msg, 0, kResultMsgSize);
  int r = 0;
  Captured c = capture_output([&] { r = into_msg(UPFW_pre_check(run.ctx, image.c_str()), msg); });
  *out = std::move(c.out);
  *err = std::move(c.err);
  return r;
}

}  // namespace upd::test

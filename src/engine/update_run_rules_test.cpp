// The update run on a virtual camera: which components it chooses to
// write, by the bootloader and AI rules.
#include "engine/update_run.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "support/update_run_fixture.h"

namespace upd::test {
namespace {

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

}  // namespace
}  // namespace upd::test

// Signed mode in the update run: a signed image installs exactly as an
// unsigned one, a changed component is refused before anything is erased,
// and an image file changed after the checks ends in a read-back digest
// failure with the running slot kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/update_run_fixture.h"
#include "image/image_signing.h"
#include "image/signed_image.h"
#include "support/signing_fixture.h"

namespace upd::test {
namespace {

OpensslKey& release_key() {
  static OpensslKey k;
  return k;
}

CameraSpec signed_camera_spec() {
  CameraSpec config = update_camera_spec(1);
  config.keys = {{"release.pem", release_key().pub}};
  return config;
}

// Puts the signed image of update_image_spec on the camera; returns it.
std::vector<uint8_t> put_signed_image(UpdateCamera& cam) {
  cam.put_image(update_image_spec());
  std::vector<uint8_t> image = cam.image();
  std::string error;
  EXPECT_TRUE(sign_image(&image, {seed_of(release_key())}, {}, {}, &error)) << error;
  cam.write(kImagePath, std::string(image.begin(), image.end()));
  return image;
}

TEST(SignedRun, SignedImageInstallsLikeTheUnsignedOne) {
  UpdateCamera plain(update_camera_spec(1));
  plain.put_image(update_image_spec());
  const UpdateOutput u = plain.run_update();
  ASSERT_EQ(u.code, 0) << u.err;

  UpdateCamera cam(signed_camera_spec());
  put_signed_image(cam);
  const UpdateOutput s = cam.run_update();
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(s.out, u.out);
  EXPECT_EQ(s.err, u.err);
  for (const char* part : {"uboot", "ker2", "fs2", "ai", "env1", "env2"})
    EXPECT_EQ(cam.device_bytes(part), plain.device_bytes(part)) << part;
}

TEST(SignedRun, ChangedComponentIsRefusedBeforeAnyErase) {
  for (const int index : {int{UPFW_BLD}, int{UPFW_KER}, int{UPFW_FS}, int{UPFW_AI}}) {
    SCOPED_TRACE(index);
    UpdateCamera cam(signed_camera_spec());
    std::vector<uint8_t> image = put_signed_image(cam);
    const img_entry e = cam.header().entries[index];
    image[e.offset + e.size / 2] ^= 0x40;
    cam.write(kImagePath, std::string(image.begin(), image.end()));
    const std::string before = cam.device_bytes("uboot") + cam.device_bytes("env1");
    const UpdateOutput r = cam.run_update();
    EXPECT_EQ(r.code, kResultComponentDigest);
    EXPECT_EQ(r.err, "Signed image refused: component " + std::to_string(index) +
                         " differs from its SHA-256\nVerify update firmware faild!\n");
    EXPECT_TRUE(cam.flash_log().empty());
    EXPECT_EQ(cam.device_bytes("uboot") + cam.device_bytes("env1"), before);
  }
}

// The virtual camera, except that when device `trigger` is first opened
// (after every check of the image), one byte of the image file at `offset`
// is changed: a file swapped between the checks and the writes.
class SwappingSim : public SimPlatform {
 public:
  SwappingSim(const std::string& root, std::string trigger, uint32_t offset)
      : SimPlatform(root), root_(root), trigger_(std::move(trigger)), offset_(offset) {}
  int open(const char* path, int flags, unsigned mode) override {
    if (!swapped_ && trigger_ == path) {
      std::string bytes = read_file(root_ + kImagePath);
      bytes[offset_] = static_cast<char>(bytes[offset_] ^ 0x40);
      write_file(root_ + kImagePath, bytes);
      swapped_ = true;
    }
    return SimPlatform::open(path, flags, mode);
  }

 private:
  std::string root_;
  std::string trigger_;
  uint32_t offset_;
  bool swapped_ = false;
};

TEST(SignedRun, ImageChangedAfterTheChecksEndsInAReadBackDigestFailure) {
  UpdateCamera cam(signed_camera_spec());
  const std::vector<uint8_t> image = put_signed_image(cam);
  const img_entry ker = cam.header().entries[UPFW_KER];
  const std::string env_before = cam.read("/dev/mtd1");
  SwappingSim swapping(cam.root(), cam.device("ker2"), ker.offset + 100);
  Platform* previous = set_platform(&swapping);
  const UpdateOutput r = cam.run_update();
  set_platform(previous);
  EXPECT_EQ(r.code, 0x200 | kVerifyDigestMismatch);
  EXPECT_NE(r.err.find("Check flash data sha256 failed. \n"), std::string::npos) << r.err;
  // The bootloader holds the signed bootloader; the kernel slot is not
  // recorded and the boot strings still name the running slot.
  EXPECT_EQ(cam.device_bytes("uboot"), cam.expected_device(UPFW_BLD, "uboot"));
  const EnvCopy env = cam.flash_env();
  EXPECT_EQ(env.get("bootargs"), bootargs_for_slot(1));
  EXPECT_EQ(env.get("ker2"), record_text("ker2", kInstalledFirmware, 6144, kInstalledDate));
}

}  // namespace
}  // namespace upd::test

// Cameras in signed mode for the update tests: one release key (made by
// OpenSSL, the independent oracle) installed on a camera running slot 1,
// and the image of update_image_spec() signed with it.
#pragma once

#include <string>
#include <vector>

#include "image/image_signing.h"
#include "support/signing_fixture.h"
#include "support/update_run_fixture.h"

namespace upd::test {

inline OpensslKey& release_key() {
  static OpensslKey k;
  return k;
}

inline CameraSpec signed_camera_spec() {
  CameraSpec config = update_camera_spec(1);
  config.keys = {{"release.pem", release_key().pub}};
  return config;
}

// Puts the signed image of update_image_spec on the camera; returns it.
inline std::vector<uint8_t> put_signed_image(UpdateCamera& cam) {
  cam.put_image(update_image_spec());
  std::vector<uint8_t> image = cam.image();
  std::string error;
  EXPECT_TRUE(sign_image(&image, {seed_of(release_key())}, {}, {}, &error)) << error;
  cam.write(kImagePath, std::string(image.begin(), image.end()));
  return image;
}

}  // namespace upd::test

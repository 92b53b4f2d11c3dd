// Test support for images: component data and building image files on the
// virtual camera.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_fixture.h"
#include "image/image_builder.h"
#include "support/image_header.h"
#include "support/sim_camera.h"

namespace upd::test {

// `n` bytes of a pattern that differs per `seed`.
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // The uint8_t cast wraps, so byte i is (seed + 7i) mod 256; seed 1 gives 1, 8, 15, 22 and so on.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

inline ImageComponent comp(int index, const std::string& name, size_t bytes, uint32_t version = 0,
                           uint32_t date = 0) {
  ImageComponent c;
  c.index = index;
  c.name = name;
  c.version = version;
  c.date = date;
  // The seed is index*31+1, so index 0 starts at 1, index 1 at 32 and index 2 at 63. Neighbouring
  // components therefore get different bytes.
  c.data = pattern(bytes, static_cast<uint8_t>(index * 31 + 1));
  return c;
}

inline ImageComponent entry(int index, const std::string& name, uint32_t version) {
  ImageComponent c;
  c.index = index;
  c.name = name;
  c.version = version;
  // Sets only index, name and version, and marks the component as carrying no data bytes.
  c.has_data = false;
  return c;
}

inline std::vector<uint8_t> build(const ImageSpec& config) {
  std::vector<uint8_t> image;
  std::string error;
  // A failed build records a nonfatal failure that shows the builder's error text. The image is
  // still returned as build_image left it.
  EXPECT_TRUE(build_image(config, &image, &error)) << error;
  return image;
}

inline void put(const BareCamera& cam, const std::string& camera_path,
                const std::vector<uint8_t>& bytes) {
  // The bytes go to the host file behind the camera path, so the camera sees them at
  // `camera_path`.
  write_file(cam.path(camera_path), std::string(bytes.begin(), bytes.end()));
}

}  // namespace upd::test

/*
 * Tests list_upfw_info and image_get_header_info on images stored in a simulated camera. Each test
 * builds or hand-writes the image bytes, stores them at a path with put, and runs the call inside
 * capture. It then compares the return value and the captured standard output and error word for
 * word. Expected CRCs are recomputed with zlib, so the listing is checked against an independent
 * checksum. The fault table drives both calls through the same open, stat and read failures.
 */
#include "image/header_info.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "common/words.h"
#include "support/image_fixture.h"

namespace upd::test {
namespace {

// The path every listing test stores its image at and passes to the calls.
constexpr const char* kImage = "/dev/shm/updateFM.bin";

// zlib's CRC-32 of `size` bytes from `offset`, the reference the crc32 lines of the listing are
// compared with.
uint32_t zcrc(const std::vector<uint8_t>& image, uint32_t offset, uint32_t size) {
  return static_cast<uint32_t>(::crc32(0L, image.data() + offset, size));
}

TEST(ImageListing, WellFormedImageWithOddEntries) {
  BareCamera cam;
  ImageSpec config;
  ImageComponent cmd = comp(UPFW_CMD, "cmd", 100, 0x2D080003, 0x07E70A1A);
  cmd.addr = 0x82000000;
  cmd.flag = 1;
  ImageComponent fs = comp(UPFW_FS, "fs", 1000, make_version(1, 2, 3, 4), make_date(2024, 1, 2));
  fs.pad = false;  // a size below 1 KiB
  // ker has an empty name and no line in the expected output, yet its 5000 bytes still take space:
  // cmd sits at 2048 padded to 2048, ker at 4096 padded to 6144, so fs starts at 10240 (0x2800).
  config.components = {cmd, entry(UPFW_BLD, "bld", 0x01000002), comp(UPFW_KER, "", 5000),
                     fs, entry(UPFW_TOOL, "tool", 0x0A0B0C0D)};
  const std::vector<uint8_t> image = build(config);
  put(cam, kImage, image);

  const Output o = capture([&] { return list_upfw_info(cam.run().image, kImage); });
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.err, "");
  char crc_cmd[64], crc_fs[64];
  // cmd's CRC covers its padded 2048 bytes; fs's covers only its own 1000 bytes, since it is not
  // padded.
  std::snprintf(crc_cmd, sizeof crc_cmd, "crc32   = 0x%08X\n", zcrc(image, 2048, 2048));
  std::snprintf(crc_fs, sizeof crc_fs, "crc32   = 0x%08X\n", zcrc(image, 10240, 1000));
  // Entries with data list offset, size, addr, flag, date, crc32 and version, while bld and tool,
  // given without data, list only their version. Size is shown in whole KiB, so 1000 bytes prints
  // as 0 K. The date 0x07E70A1A prints as 2023/10/26 and the version 0x2D080003 as 45.8.0.3.
  EXPECT_EQ(o.out, std::string("Image info: \n"
                               "cmd: \n"
                               "offset  = 0x00000800\n"
                               "size    = 2 K\n"
                               "addr    = 0x82000000\n"
                               "flag    = 0x00000001\n"
                               "date    = 2023/10/26\n") +
                       crc_cmd +
                       "version = 45.8.0.3\n"
                       "bld: \n"
                       "version = 1.0.0.2\n"
                       "fs: \n"
                       "offset  = 0x00002800\n"
                       "size    = 0 K\n"
                       "addr    = 0x00000000\n"
                       "flag    = 0x00000000\n"
                       "date    = 2024/1/2\n" +
                       crc_fs +
                       "version = 1.2.3.4\n"
                       "tool: \n"
                       "version = 10.11.12.13\n");
}

TEST(ImageListing, NameFillingItsWholeField) {
  BareCamera cam;
  ImageSpec config;
  config.components = {entry(UPFW_AI, std::string(52, 'N'), 0)};
  std::vector<uint8_t> image = build(config);
  img_header h = image_header_of(image);
  h.entries[UPFW_AI].crc32 = 0x41414141;  // "AAAA" right behind the name
  image_put_header(&image, h);
  put(cam, kImage, image);

  const Output o = capture([&] { return list_upfw_info(cam.run().image, kImage); });
  EXPECT_EQ(o.result, 0);
  // The expected name is exactly 52 bytes, so the listing must stop at the end of the field rather
  // than run on into the 0x41 bytes that follow it.
  EXPECT_EQ(o.out, "Image info: \n" + std::string(52, 'N') + ": \nversion = 0.0.0.0\n");
}

TEST(ImageListing, HeaderOnlyAndGarbage) {
  BareCamera cam;
  // An all-zero header has no named entry, so only the title line is printed, and the call still
  // succeeds.
  put(cam, kImage, std::vector<uint8_t>(2048, 0));
  Output o = capture([&] { return list_upfw_info(cam.run().image, kImage); });
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.out, "Image info: \n");

  // A header of garbage is listed field by field.
  std::vector<uint8_t> garbage(2048, 0xFF);
  put(cam, kImage, garbage);
  o = capture([&] { return list_upfw_info(cam.run().image, kImage); });
  EXPECT_EQ(o.result, 0);
  // With every byte 0xFF each field prints its maximum: 0xFFFFFFFF bytes is 4194303 K after
  // integer division by 1024. The values are not judged, so the result is still 0.
  std::string one = std::string(52, '\xFF') + ": \n" +
                    "offset  = 0xFFFFFFFF\nsize    = 4194303 K\naddr    = 0xFFFFFFFF\n"
                    "flag    = 0xFFFFFFFF\ndate    = 65535/255/255\ncrc32   = 0xFFFFFFFF\n"
                    "version = 255.255.255.255\n";
  std::string all = "Image info: \n";
  for (int i = 0; i < kImgEntryCount; ++i) all += one;
  EXPECT_EQ(o.out, all);
}

TEST(ImageHeaderReader, Failures) {
  BareCamera cam;
  put(cam, "/short.bin", std::vector<uint8_t>(2047, 0));
  put(cam, "/ok.bin", std::vector<uint8_t>(2048, 0));
  struct Case {
    const char* path;
    const char* fault;
    std::string err;
  };
  // Cases: a missing file, a file one byte short of a header, a failing fstat, a failing read, and
  // a read that returns only 100 bytes.
  const Case cases[] = {
      {"/missing.bin", "", "open output imager: No such file or directory\n"},
      {"/short.bin", "", "Bad size: \"/short.bin\" is no valid image\n"},
      {"/ok.bin", "stat /ok.bin errno=EIO", "fstat output imager: Input/output error\n"},
      {"/ok.bin", "read /ok.bin errno=EIO", "read output imager: Input/output error\n"},
      {"/ok.bin", "read /ok.bin short=100", "read output imager: No data available\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + std::string(" ") + c.fault);
    cam.set_faults(std::string(c.fault) + "\n");
    img_header h;
    Output o = capture([&] { return image_get_header_info(cam.run().image, c.path, &h); });
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    // The faults are reloaded between the two calls. list_upfw_info must then fail exactly like
    // image_get_header_info, with -1 and the same message.
    cam.sim().reload_faults();
    o = capture([&] { return list_upfw_info(cam.run().image, c.path); });
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.out, "");  // nothing of the header
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(ImageHeaderReader, ReadsTheFirst2048Bytes) {
  BareCamera cam;
  ImageSpec config;
  config.ai_upfw_val = 0x8000000000000011ull;
  config.components = {comp(UPFW_KER, "ker", 3000, 7, 9)};
  const std::vector<uint8_t> image = build(config);
  put(cam, kImage, image);
  img_header h;
  // Filling h with 0xAA first makes any byte the read leaves untouched show up in the memcmp
  // against the image's first sizeof h bytes.
  std::memset(&h, 0xAA, sizeof h);
  EXPECT_EQ(image_get_header_info(cam.run().image, kImage, &h), 0);
  EXPECT_EQ(std::memcmp(&h, image.data(), sizeof h), 0);
  // A value with bit 63 set checks that all 64 bits of ai_upfw_val come through the read.
  EXPECT_EQ(h.ai_upfw_val, 0x8000000000000011ull);
  EXPECT_EQ(h.entries[UPFW_KER].offset, 2048u);
  // ker's 3000 bytes are padded to 4096, the next multiple of 2048.
  EXPECT_EQ(h.entries[UPFW_KER].size, 4096u);
}

}  // namespace
}  // namespace upd::test

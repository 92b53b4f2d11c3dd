/*
 * Runs check_img_crc over images the fixture builds and puts at one path of a simulated camera,
 * and compares its result with both output streams. Expected entry lines are composed from the
 * built header; one test also pins the literal lines and a CRC computed independently with zlib,
 * and file faults come from the simulation's faults file.
 */
#include "image/verify.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <string>

#include "support/image_fixture.h"

namespace upd::test {
namespace {

constexpr const char* kImage = "/dev/shm/updateFM.bin";

// The lines the verification prints for one entry, composed here from the
// entry's fields.
std::string lines_of(const img_entry& e) {
  char buf[512];
  // The date splits into its high 16 bits and then two bytes, the version into four bytes from
  // high to low, and the size is also shown in whole K, so 0x1000 gives (4 K).
  std::snprintf(buf, sizeof buf,
                "%s: \noffset  = 0x%08X\nsize    = 0x%08X (%u K)\naddr    = 0x%08X\n"
                "flag    = 0x%08X\ndate    = %u/%u/%u\ncrc32   = 0x%08X\nversion = %u.%u.%u.%u\n",
                e.name, e.offset, e.size, e.size / 1024, e.addr, e.flag, e.date >> 16,
                (e.date >> 8) & 0xFF, e.date & 0xFF, e.crc32, e.version >> 24,
                (e.version >> 16) & 0xFF, (e.version >> 8) & 0xFF, e.version & 0xFF);
  return buf;
}

ImageSpec full_spec() {
  ImageSpec config;
  ImageComponent ker = comp(UPFW_KER, "ker", 6000, 0x2D080003, 0x07E70A1A);
  ker.addr = 0x80008000;
  ker.flag = 3;
  config.components = {comp(UPFW_CMD, "cmd", 3000), comp(UPFW_BLD, "bld", 200), ker,
                     comp(UPFW_FS, "fs", 4096), entry(UPFW_TOOL, "tool", 1),
                     comp(UPFW_BLD2, "bld2", 10), comp(UPFW_AI, "ai", 2049)};
  return config;
}

class ImageVerify : public ::testing::Test {
 protected:
  Output verify() { return capture([this] { return check_img_crc(cam_.run().image, kImage); }); }
  BareCamera cam_;
};

TEST_F(ImageVerify, IntactImagePasses) {
  const std::vector<uint8_t> image = build(full_spec());
  put(cam_, kImage, image);
  const img_header h = image_header_of(image);
  const Output o = verify();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.err, "");
  char crc_line[32];
  // The reference CRC is zlib's over the first component's padded 4096 bytes at offset 2048,
  // started from 0 as the pass starts its own.
  std::snprintf(crc_line, sizeof crc_line, "crc32   = 0x%08X\n",
                static_cast<unsigned>(::crc32(0L, image.data() + 2048, 4096)));
  const std::string first = std::string(
                                "cmd: \n"
                                "offset  = 0x00000800\n"
                                "size    = 0x00001000 (4 K)\n"
                                "addr    = 0x00000000\n"
                                "flag    = 0x00000000\n"
                                "date    = 0/0/0\n") +
                            crc_line + "version = 0.0.0.0\n";
  EXPECT_EQ(o.out.substr(0, first.size()), first);
  std::string want;
  // The expected output leaves out index 4: one of the seven entries is never printed by the pass.
  for (int i : {0, 1, 2, 3, 5, 6}) want += lines_of(h.entries[i]);
  EXPECT_EQ(o.out, want);
  // The header sizes are padded past the spec's: bld's 200 bytes and bld2's 10 become 131072, and
  // ai's 2049 becomes 4096, as cmd's 3000 became 4096 above.
  EXPECT_EQ(h.entries[UPFW_BLD].size, 131072u);
  EXPECT_EQ(h.entries[UPFW_BLD2].size, 131072u);
  EXPECT_EQ(h.entries[UPFW_AI].size, 4096u);
}

TEST_F(ImageVerify, DamagedKernelStopsTheCheck) {
  std::vector<uint8_t> image = build(full_spec());
  const img_header h = image_header_of(image);
  // Offset 5999 is the last of the kernel's 6000 data bytes, so one flipped bit there must fail
  // its CRC.
  image[h.entries[UPFW_KER].offset + 5999] ^= 0x01;
  put(cam_, kImage, image);
  const Output o = verify();
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.out, lines_of(h.entries[0]) + lines_of(h.entries[1]) + lines_of(h.entries[2]));
  EXPECT_EQ(o.err, "check_img_crc ker failed\n");
}

TEST_F(ImageVerify, DamagePaddingIsFound) {
  std::vector<uint8_t> image = build(full_spec());
  const img_header h = image_header_of(image);
  // ai's 2049 bytes are padded to 4096, so its last byte is padding, and the CRC covers that
  // padding too.
  image[h.entries[UPFW_AI].offset + h.entries[UPFW_AI].size - 1] = 0x00;  // last padding byte
  put(cam_, kImage, image);
  const Output o = verify();
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.err, "check_img_crc ai failed\n");
}

TEST_F(ImageVerify, ComponentBeyondTheFileEnd) {
  std::vector<uint8_t> image = build(full_spec());
  const img_header h = image_header_of(image);
  // The file ends 100 bytes into ai, so every entry is still printed and the failure is ai's short
  // read, not a CRC mismatch.
  image.resize(h.entries[UPFW_AI].offset + 100);
  put(cam_, kImage, image);
  const Output o = verify();
  EXPECT_EQ(o.result, -1);
  std::string want;
  for (int i : {0, 1, 2, 3, 5, 6}) want += lines_of(h.entries[i]);
  EXPECT_EQ(o.out, want);
  EXPECT_EQ(o.err, "read output imager: No data available\n");
}

TEST_F(ImageVerify, PieceOf1024AndPieceOf1) {
  ImageSpec config;
  // 1025 unpadded bytes make one full 1024-byte piece and a second piece of 1 byte.
  ImageComponent c = comp(UPFW_KER, "ker", 1025);
  c.pad = false;
  config.components = {c};
  std::vector<uint8_t> image = build(config);
  put(cam_, kImage, image);
  EXPECT_EQ(verify().result, 0);

  // Without the last byte the second piece cannot be read whole.
  image.pop_back();
  put(cam_, kImage, image);
  const Output o = verify();
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.err, "read output imager: No data available\n");
}

TEST_F(ImageVerify, EntriesThatAreNotCheckedAndShortFiles) {
  // An entry without a name is neither printed nor checked, even when
  // damaged; entries with a name but no size are skipped silently.
  ImageSpec config;
  config.components = {comp(UPFW_CMD, "", 3000), entry(UPFW_KER, "ker", 5)};
  std::vector<uint8_t> image = build(config);
  // The damaged byte goes unnoticed: neither entry has both a name and data, so the pass checks
  // nothing and prints nothing.
  image[3000] ^= 0xFF;
  put(cam_, kImage, image);
  Output o = verify();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");

  // A file of 2047 bytes, short of the 0x800 where the first component began above, is refused by
  // the header read before any entry is printed.
  put(cam_, kImage, std::vector<uint8_t>(2047, 0));
  o = verify();
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Bad size: \"/dev/shm/updateFM.bin\" is no valid image\n");
}

TEST_F(ImageVerify, FileErrors) {
  put(cam_, kImage, build(full_spec()));
  struct Case {
    const char* fault;
    std::string err;
  };
  const Case cases[] = {
      {"seek /dev/shm/updateFM.bin errno=EINVAL", "lseek output imager: Invalid argument\n"},
      {"read /dev/shm/updateFM.bin after=1 errno=EIO", "read output imager: Input/output error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    write_file(cam_.path("/sim/faults"), std::string(c.fault) + "\n");
    // The simulation takes up the new fault line only on reload, before the check runs.
    cam_.sim().reload_faults();
    const Output o = verify();
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err, c.err);
    // This is a prefix test: the first entry is printed before its seek and read, so it appears
    // even when they fail.
    EXPECT_EQ(o.out.rfind("cmd: \n", 0), 0u);  // the first entry was printed before
  }
  std::remove(cam_.path("/dev/shm/updateFM.bin").c_str());
  const Output o = verify();
  EXPECT_EQ(o.err, "open output imager: No such file or directory\n");
}

}  // namespace
}  // namespace upd::test

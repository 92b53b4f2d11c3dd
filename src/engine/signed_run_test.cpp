// Signed mode in the update run: a signed image installs exactly as an
// unsigned one, a changed component is refused before anything is erased,
// an image file changed after the checks ends in a read-back digest
// failure with the running slot kept, and a file put in the image's place
// after the run opened it is never read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/update_plan.h"
#include "support/update_run_fixture.h"
#include "image/image_signing.h"
#include "image/signed_image.h"
#include "support/signed_camera.h"
#include "support/signing_fixture.h"

namespace upd::test {
namespace {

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

// The virtual camera, except that once, at a chosen moment after every
// check of the image, one byte of the image file at `offset` changes: in
// the file itself, or in a new file put in the image's place. Counts the
// opens of the image.
class ChangingSim : public SimPlatform {
 public:
  enum class When { device_opened, device_erased };
  enum class How { in_place, new_file };
  ChangingSim(const std::string& root, When when, std::string device, How how, uint32_t offset)
      : SimPlatform(root), root_(root), when_(when), device_(std::move(device)), how_(how),
        offset_(offset) {}
  int open(const char* path, int flags, unsigned mode) override {
    if (std::string(path) == kImagePath) ++image_opens_;
    if (when_ == When::device_opened && device_ == path) change();
    return SimPlatform::open(path, flags, mode);
  }
  int image_opens() const { return image_opens_; }
  bool changed() const { return changed_; }

 protected:
  int do_run_command(const char* command) override {
    if (when_ == When::device_erased && std::string(command).find(" " + device_ + " ") != std::string::npos)
      change();
    return SimPlatform::do_run_command(command);
  }

 private:
  void change() {
    if (changed_) return;
    changed_ = true;
    const std::string host = root_ + kImagePath;
    std::string bytes = read_file(host);
    bytes[offset_] = static_cast<char>(bytes[offset_] ^ 0x40);
    if (how_ == How::in_place) {
      write_file(host, bytes);
    } else {
      write_file(host + ".new", bytes);
      std::filesystem::rename(host + ".new", host);
    }
  }

  std::string root_;
  When when_;
  std::string device_;
  How how_;
  uint32_t offset_;
  bool changed_ = false;
  int image_opens_ = 0;
};

// Runs the update on `cam` with `changing` as the platform.
UpdateOutput run_with(UpdateCamera& cam, ChangingSim& changing) {
  Platform* previous = set_platform(&changing);
  const UpdateOutput r = cam.run_update();
  set_platform(previous);
  EXPECT_TRUE(changing.changed());
  return r;
}

TEST(SignedRun, ImageChangedAfterTheChecksEndsInAReadBackDigestFailure) {
  UpdateCamera cam(signed_camera_spec());
  const std::vector<uint8_t> image = put_signed_image(cam);
  const img_entry ker = cam.header().entries[UPFW_KER];
  const std::string ker1 = cam.device_bytes("ker1");
  const std::string fs1 = cam.device_bytes("fs1");
  ChangingSim changing(cam.root(), ChangingSim::When::device_opened, cam.device("ker2"),
                       ChangingSim::How::in_place, ker.offset + 100);
  const UpdateOutput r = run_with(cam, changing);
  EXPECT_EQ(r.code, 0x200 | kVerifyDigestMismatch);
  EXPECT_NE(r.err.find("Check flash data sha256 failed. \n"), std::string::npos) << r.err;
  // The bootloader holds the signed bootloader; the kernel slot is not
  // recorded, the boot strings still name the running slot and its
  // partitions are as they were.
  EXPECT_EQ(cam.device_bytes("uboot"), cam.expected_device(UPFW_BLD, "uboot"));
  const EnvCopy env = cam.flash_env();
  EXPECT_EQ(env.get("bootargs"), bootargs_for_slot(1));
  EXPECT_EQ(env.get("bootcmd"), kBootcmdKer1);
  EXPECT_EQ(env.get("ker2"), record_text("ker2", kInstalledFirmware, 6144, kInstalledDate));
  EXPECT_TRUE(cam.device_bytes("ker1") == ker1);
  EXPECT_TRUE(cam.device_bytes("fs1") == fs1);
}

// The run opens the image once: a file put in its place afterwards, between
// the checks and the writes, is never read, and every partition gets the
// signed bytes.
TEST(SignedRun, FilePutInTheImagesPlaceAfterTheChecksIsNeverRead) {
  for (const int index : {int{UPFW_BLD}, int{UPFW_KER}, int{UPFW_FS}, int{UPFW_AI}}) {
    SCOPED_TRACE(index);
    UpdateCamera cam(signed_camera_spec());
    put_signed_image(cam);
    const img_entry e = cam.header().entries[index];
    ChangingSim changing(cam.root(), ChangingSim::When::device_opened, cam.device("uboot"),
                         ChangingSim::How::new_file, e.offset + e.size / 2);
    const UpdateOutput r = run_with(cam, changing);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(changing.image_opens(), 1);
    EXPECT_TRUE(cam.device_bytes("uboot") == cam.expected_device(UPFW_BLD, "uboot")) << "uboot";
    EXPECT_TRUE(cam.device_bytes("ker2") == cam.expected_device(UPFW_KER, "ker2")) << "ker2";
    EXPECT_TRUE(cam.device_bytes("fs2") == cam.expected_device(UPFW_FS, "fs2")) << "fs2";
    EXPECT_TRUE(cam.device_bytes("ai") == cam.expected_device(UPFW_AI, "ai")) << "ai";
    EXPECT_EQ(cam.flash_env().get("bootargs"), bootargs_for_slot(2));
  }
}


// The bootloader partition has no second copy: it is written only from the
// bytes whose SHA-256 was checked right before. Its bytes in the image file
// change after the checks, before the run reads it for the write (the
// plan's look at the partition) or after (its erase).
TEST(SignedRun, BootloaderIsWrittenOnlyFromTheBytesJustChecked) {
  struct Case {
    ChangingSim::When when;
    int code;
    std::string err;
    bool written;
  };
  const Case cases[] = {
      {ChangingSim::When::device_opened, kResultComponentDigest,
       "Signed image refused: component 1 differs from its SHA-256\n", false},
      {ChangingSim::When::device_erased, 0, "", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    UpdateCamera cam(signed_camera_spec());
    put_signed_image(cam);
    const img_entry bld = cam.header().entries[UPFW_BLD];
    const std::string uboot = cam.device_bytes("uboot");
    const std::string env1 = cam.device_bytes("env1");
    ChangingSim changing(cam.root(), k.when, cam.device("uboot"), ChangingSim::How::in_place,
                         bld.offset + bld.size / 2);
    const UpdateOutput r = run_with(cam, changing);
    EXPECT_EQ(r.code, k.code);
    EXPECT_EQ(r.err, k.err);
    if (k.written) {
      // The partition holds the signed bootloader, padded with 0xFF.
      EXPECT_TRUE(cam.device_bytes("uboot") == cam.expected_device(UPFW_BLD, "uboot"));
      EXPECT_EQ(cam.flash_env().get("uboot"), cam.expected_record(UPFW_BLD, "uboot"));
      EXPECT_EQ(cam.flash_env().get("bootargs"), bootargs_for_slot(2));
    } else {
      // Refused before the partition was erased: nothing on flash changed.
      EXPECT_TRUE(cam.device_bytes("uboot") == uboot);
      EXPECT_TRUE(cam.device_bytes("env1") == env1);
      EXPECT_EQ(cam.flash_log(), std::vector<std::string>{});
    }
  }
}

// The virtual camera, counting how often each byte of the image is read.
class ReadCountingSim : public SimPlatform {
 public:
  ReadCountingSim(const std::string& root, size_t image_size)
      : SimPlatform(root), reads_(image_size, 0) {}
  int open(const char* path, int flags, unsigned mode) override {
    const int fd = SimPlatform::open(path, flags, mode);
    if (std::string(path) == kImagePath) image_fd_ = fd;
    return fd;
  }
  ssize_t read(int fd, void* buf, size_t count) override {
    const int64_t at = fd == image_fd_ ? SimPlatform::seek(fd, 0, SEEK_CUR) : 0;
    const ssize_t n = SimPlatform::read(fd, buf, count);
    if (fd == image_fd_) mark(static_cast<uint64_t>(at), n);
    return n;
  }
  ssize_t pread(int fd, void* buf, size_t count, uint64_t offset) override {
    const ssize_t n = SimPlatform::pread(fd, buf, count, offset);
    if (fd == image_fd_) mark(offset, n);
    return n;
  }
  // How often bytes [begin, end) were read: the least and the most.
  std::pair<int, int> reads(uint64_t begin, uint64_t end) const {
    const auto [lo, hi] = std::minmax_element(reads_.begin() + begin, reads_.begin() + end);
    return {*lo, *hi};
  }

 private:
  void mark(uint64_t at, ssize_t n) {
    for (ssize_t i = 0; i < n; ++i) ++reads_.at(at + i);
  }
  int image_fd_ = -1;
  std::vector<int> reads_;
};

// The checks before the writes read the header and each component once:
// the CRC-32 and the SHA-256 come from the same read.
TEST(SignedRun, ChecksReadTheHeaderAndEveryComponentOnce) {
  UpdateCamera cam(signed_camera_spec());
  const std::vector<uint8_t> image = put_signed_image(cam);
  ReadCountingSim counting(cam.root(), image.size());
  Platform* previous = set_platform(&counting);
  UpdatePlan plan;
  int r = -1;
  const Captured c = capture_output([&] { r = update_plan_build(cam.run(), kImagePath, &plan); });
  set_platform(previous);
  ASSERT_EQ(r, 0) << c.err;
  EXPECT_TRUE(plan.signed_mode);
  EXPECT_EQ(counting.reads(0, kImgHeaderSize), std::make_pair(1, 1));
  for (const int index : {int{UPFW_BLD}, int{UPFW_KER}, int{UPFW_FS}, int{UPFW_AI}}) {
    const img_entry e = cam.header().entries[index];
    EXPECT_EQ(counting.reads(e.offset, e.offset + e.size), std::make_pair(1, 1)) << index;
  }
}

}  // namespace
}  // namespace upd::test

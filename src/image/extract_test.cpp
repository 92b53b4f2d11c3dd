// Extraction of an image's update program to "/dev/shm/update": only the
// exact name "cmd", only a whole and undamaged component, never through a
// planted link, never left writable by others.
#include "image/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "support/outcome_msg.h"
#include "support/camera_fixture.h"
#include "support/capture.h"
#include "support/preflight_fixture.h"
#include "support/image_fixture.h"

namespace upd::test {
namespace {

const std::string kImagePath = "/dev/shm/updateFM.bin";
const std::string kOut = "/dev/shm/update";
// extract_cmd prints this line before any check, so every expected stdout begins with it, even
// when the image is refused.
const std::string kNameLine = "==============name " + kImagePath + "=\n";
// Printed only when a "cmd" entry with data is found, just before its copy starts. Tests where
// nothing is extracted expect this line to be absent.
const std::string kCreateLine = "Create file: /dev/shm/update \n";

// An image that passes the pre-flight checks of the camera below, with the
// given extra components.
std::vector<uint8_t> image_with(std::vector<ImageComponent> extra) {
  ImageSpec config;
  config.components.push_back(comp(UPFW_FS, "fs", 4096, ver(8, 0, 2), day(2022, 6, 1)));
  for (auto& c : extra) config.components.push_back(c);
  return build(config);
}

// The extracted file is expected to hold the component data padded with 0xFF up to
// image_padded_size. The copy takes the entry's size, which is the padded size: the truncated case
// below reports 4096 bytes for a 3000-byte component.
std::string padded_cmd(size_t n) {
  const std::vector<uint8_t> data = comp(UPFW_CMD, "cmd", n).data;
  std::string s(data.begin(), data.end());
  s.resize(image_padded_size(UPFW_CMD, n), '\xFF');
  return s;
}

class Extract : public CameraFixture {
 protected:
  void SetUp() override {
    CameraSpec config = preflight_camera_spec();
    config.env = {record_entry("fs1", ver(7, 0, 77), day(2020, 1, 1)), "chipinfo=" + kPlainId};
    make_camera(config);
  }
  void put_image(const std::vector<uint8_t>& image) { put(*cam_, kImagePath, image); }
  // Clears msg_ before each call, because tests call this several times and an earlier message
  // must not survive. It captures stdout and stderr of the call and returns what into_msg yields
  // for the outcome.
  int analyse(std::string* out, std::string* err, const std::string& image = kImagePath) {
    std::memset(msg_, 0, sizeof msg_);
    int r = 0;
    Captured c = capture_output([&] { r = into_msg(analysis_img(run().image, image.c_str()), msg_); });
    *out = std::move(c.out);
    *err = std::move(c.err);
    return r;
  }
  // Maps a camera path to the simulated camera's file on the host, so lstat and read_file see the
  // file itself.
  std::string host(const std::string& camera_path) const { return cam_->path(camera_path); }
  bool out_exists() const {
    struct stat st;
    // lstat rather than stat, so a link at the target counts as present and is not followed.
    return ::lstat(host(kOut).c_str(), &st) == 0;
  }
  unsigned out_mode() const {
    struct stat st {};
    EXPECT_EQ(::lstat(host(kOut).c_str(), &st), 0);
    // Keeps the permission and special bits only, so that a regular file with mode 0100755
    // compares as 0755.
    return st.st_mode & 07777;
  }
  // Runs the whole program with option -a, as an operator would.
  RunResult run_a() { return run({"-a"}); }

  char msg_[256] = {};
};

TEST_F(Extract, CmdComponentBecomesAnExecutable) {
  put_image(image_with({comp(UPFW_CMD, "cmd", 3000)}));
  const mode_t old_mask = ::umask(0);  // the mode does not depend on the mask
  std::string out, err;
  EXPECT_EQ(analyse(&out, &err), 0);
  ::umask(old_mask);
  EXPECT_EQ(out, kNameLine + kCreateLine);
  EXPECT_EQ(err, "");
  // The whole file is compared, padding included, not just its first bytes.
  EXPECT_EQ(read_file(host(kOut)), padded_cmd(3000));
  EXPECT_EQ(out_mode(), 0755u);
  EXPECT_TRUE(cam_->command_log().empty());  // no shell command
}

// Only an entry named exactly "cmd" with offset and size is extracted.
TEST_F(Extract, OnlyTheExactNameCounts) {
  // None of these may be extracted. strncmp compares the whole name field, so "cmd2", "cmd " and
  // "cmdline" differ from "cmd" at the byte after "cmd", and "CMD" differs by case.
  const std::vector<std::vector<ImageComponent>> images = {
      {},
      {comp(UPFW_CMD, "cmd2", 100)},
      {comp(UPFW_CMD, "CMD", 100)},
      {comp(UPFW_CMD, "cmd ", 100)},
      {comp(UPFW_TOOL, "cmdline", 100)},
      {entry(UPFW_CMD, "cmd", 1)},
  };
  for (const auto& extra : images) {
    SCOPED_TRACE(extra.empty() ? "none" : extra[0].name);
    put_image(image_with(extra));
    std::string out, err;
    EXPECT_EQ(analyse(&out, &err), 0);
    EXPECT_EQ(out, kNameLine);
    EXPECT_EQ(err, "");
    EXPECT_FALSE(out_exists());
  }
  // A "cmd" entry whose offset or size is zero is passed over too.
  for (const bool zero_offset : {true, false}) {
    std::vector<uint8_t> image = image_with({comp(UPFW_CMD, "cmd", 100)});
    img_header h = image_header_of(image);
    (zero_offset ? h.entries[UPFW_CMD].offset : h.entries[UPFW_CMD].size) = 0;
    image_put_header(&image, h);
    put_image(image);
    std::string out, err;
    EXPECT_EQ(analyse(&out, &err), 0);
    EXPECT_EQ(out, kNameLine);
    EXPECT_FALSE(out_exists());
  }
  // The "cmd" entry may stand at any index.
  put_image(image_with({comp(UPFW_AI, "cmd", 100)}));
  std::string out, err;
  EXPECT_EQ(analyse(&out, &err), 0);
  // out_mode also fails its own lstat check when the file is missing, so this proves the file was
  // created.
  EXPECT_EQ(out_mode(), 0755u);
}

// A damaged or truncated component leaves nothing behind (an earlier
// extraction is gone too), fails with its reason, and the log records it.
TEST_F(Extract, DamagedOrTruncatedComponentIsRefused) {
  std::vector<uint8_t> good = image_with({comp(UPFW_CMD, "cmd", 3000)});
  // The header read back gives the cmd component's offset in the image and the CRC the message
  // will report as expected.
  const img_header h = image_header_of(good);
  const img_entry& cmd = h.entries[UPFW_CMD];
  char expected_crc[16];
  std::snprintf(expected_crc, sizeof expected_crc, "0x%08x", cmd.crc32);

  std::vector<uint8_t> damaged = good;
  // One bit is flipped at byte 10 of the component. The CRC below is computed over the whole
  // padded component with that same bit flipped, matching what the copy computes.
  damaged[cmd.offset + 10] ^= 0x01;
  std::string flipped = padded_cmd(3000);
  flipped[10] ^= 0x01;
  char got_crc[16];
  std::snprintf(got_crc, sizeof got_crc, "0x%08x",
                crc32(0, reinterpret_cast<const uint8_t*>(flipped.data()), flipped.size()));

  // The image ends 1500 bytes into the component, so the read returns 0 there and the copy stops
  // short at 1500 of 4096 bytes.
  std::vector<uint8_t> truncated(good.begin(), good.begin() + cmd.offset + 1500);

  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    std::string msg;
  };
  const Case cases[] = {
      {"damaged", damaged,
       "cmd component of " + kImagePath + " is damaged: crc32 " + got_crc + ", expected " +
           expected_crc + ", /dev/shm/update not created\n"},
      {"truncated", truncated,
       "cmd component of " + kImagePath + " is truncated: 1500 of 4096 bytes, /dev/shm/update not "
                                          "created\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An older file at the target must disappear as well: the copy removes the target before
    // creating it, and removes what it wrote when it fails.
    cam_->write(kOut, "earlier program");
    put_image(c.image);
    std::string out, err;
    EXPECT_EQ(analyse(&out, &err), -1);
    // The create line still appears, because the failure comes after the entry was found.
    EXPECT_EQ(out, kNameLine + kCreateLine);
    EXPECT_EQ(std::string(msg_), c.msg);
    // For a short or damaged copy, copy_failed writes the reason to stderr itself, so stderr
    // equals the message.
    EXPECT_EQ(err, c.msg);
    EXPECT_FALSE(out_exists());

    // As the operator runs it: exit status 255, the reason in the log.
    const RunResult r = run_a();
    // 255 is the result -1 seen as an exit status byte.
    EXPECT_EQ(r.status, 255);
    // Through the program run, the reason is printed twice on stderr.
    EXPECT_EQ(r.err, c.msg + c.msg);
    EXPECT_EQ(read_file(host("/mnt/nand/upfw.log")), log_bytes("-1\n", c.msg));
    EXPECT_FALSE(out_exists());
  }
}

// A link planted at the target is replaced, never followed; a file left
// writable by everyone is replaced by a fresh one.
TEST_F(Extract, PlantedLinkOrFileIsReplaced) {
  put_image(image_with({comp(UPFW_CMD, "cmd", 2048)}));
  // The link's target lies on the host side of the camera. Its content must stay unchanged, since
  // the link is removed and a new file is created without following it.
  const std::string victim = host("/etc/shadow");
  write_file(victim, "secret");
  ASSERT_EQ(::symlink(victim.c_str(), host(kOut).c_str()), 0);
  std::string out, err;
  EXPECT_EQ(analyse(&out, &err), 0);
  EXPECT_EQ(read_file(victim), "secret");
  struct stat st {};
  ASSERT_EQ(::lstat(host(kOut).c_str(), &st), 0);
  // The target is now a regular file, no longer the link.
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(out_mode(), 0755u);
  EXPECT_EQ(read_file(host(kOut)), padded_cmd(2048));

  ASSERT_EQ(::unlink(host(kOut).c_str()), 0);
  // The old file is longer than the component and open to everyone. Contents equal to the padded
  // component prove that a new file was written rather than the old one overwritten in place.
  write_file(host(kOut), std::string(10000, 'z'));
  ASSERT_EQ(::chmod(host(kOut).c_str(), 0777), 0);
  EXPECT_EQ(analyse(&out, &err), 0);
  EXPECT_EQ(out_mode(), 0755u);
  EXPECT_EQ(read_file(host(kOut)), padded_cmd(2048));
}

TEST_F(Extract, FailuresOnTheWay) {
  struct Case {
    const char* what;
    std::string faults;
    bool remove_shm;
    std::string err;
  };
  // copy_failed's message, to which print_sys_error adds ": " and the description of errno.
  const std::string kWriteFaild = "write /dev/shm/update faild\n: ";
  const Case cases[] = {
      {"no /dev/shm", "", true,
       "open output imager: No such file or directory\n" + kWriteFaild +
           "No such file or directory\n"},
      {"short write", "write /dev/shm/update short=100\n", false,
       "write output imager: No such file or directory\n" + kWriteFaild +
           "No such file or directory\n"},  // from removing the missing target
      {"write error", "write /dev/shm/update errno=ENOSPC\n", false,
       "write output imager: No space left on device\n" + kWriteFaild +
           "No space left on device\n"},
      {"mode not set", "fchmod /dev/shm/update errno=EPERM\n", false,
       "chmod output imager: Operation not permitted\n" + kWriteFaild +
           "Operation not permitted\n"},
      {"seek error", "seek /tmp/image.bin errno=EINVAL\n", false,
       "lseek input imager: Invalid argument\n" + kWriteFaild + "Invalid argument\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new camera, so a /dev/shm removed or a fault set by one case does
    // not reach the next.
    SetUp();
    // The image lies outside /dev/shm, so removing that directory removes only the target's place.
    // The seek fault is tied to this path.
    put(*cam_, "/tmp/image.bin", image_with({comp(UPFW_CMD, "cmd", 3000)}));
    if (c.remove_shm) std::filesystem::remove_all(host("/dev/shm"));
    if (!c.faults.empty()) cam_->set_faults(c.faults);
    // errno is cleared so that the descriptions printed come only from calls made during the
    // extraction.
    errno = 0;
    std::string out, err;
    EXPECT_EQ(analyse(&out, &err, "/tmp/image.bin"), -1);
    // Every case here ends as an I/O error of the copy, so the message is the same for all of
    // them.
    EXPECT_EQ(std::string(msg_), "write /dev/shm/update faild\n");
    EXPECT_EQ(err, c.err);
    EXPECT_FALSE(out_exists());
  }
}

TEST_F(Extract, NotAnImage) {
  // 100 bytes is shorter than a header, so the size check refuses the file and reports its size.
  cam_->write(kImagePath, std::string(100, 'x'));
  std::string out, err;
  errno = 0;
  EXPECT_EQ(analyse(&out, &err), -1);
  const std::string msg = "Bad size:100 \"" + kImagePath + "\" is no valid image\n";
  EXPECT_EQ(std::string(msg_), msg);
  EXPECT_EQ(out, kNameLine);

  std::remove(host(kImagePath).c_str());
  // Without the file the use is not ok. fail adds a newline to a text that already ends in one,
  // and print_sys_error appends ": " and errno's description.
  EXPECT_EQ(analyse(&out, &err), -1);
  EXPECT_EQ(std::string(msg_), "analysis_img===open output imager\n\n");
  EXPECT_EQ(err, "analysis_img===open output imager\n\n: No such file or directory\n");
}

}  // namespace
}  // namespace upd::test

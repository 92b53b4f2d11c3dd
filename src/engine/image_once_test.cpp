// The image is opened once and judged once: a path that names no regular
// file is refused at once, and a file changed at any step of an update
// (another image renamed over it, truncated, a byte changed in its header
// or a component) never gets bytes onto the single-copy partitions that
// the checks did not pass, nor a switch to a slot that does not hold the
// checked kernel and root filesystem.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cli/run.h"
#include "image/signed_image.h"
#include "image/update_image.h"
#include "image/image_signing.h"
#include "support/cli_fixture.h"
#include "support/platform_wrapper.h"
#include "support/preflight_fixture.h"
#include "support/signing_fixture.h"
#include "support/update_run_fixture.h"

namespace upd::test {
namespace {

OpensslKey& release_key() {
  static OpensslKey k;
  return k;
}

Output run_main(std::vector<std::string> args) {
  Argv a(std::move(args));
  return capture([&] { return update_main(platform(), a.argc(), a.argv()); });
}

std::string bytes_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// ---- Paths that name no regular file ------------------------------------

constexpr unsigned kBlockingGuardSeconds = 60;

TEST(ImagePath, NoRegularFileIsRefusedAtOnce) {
  struct Case {
    const char* name;
    std::string path;  // camera path given to the program
  };
  const std::vector<Case> cases = {
      {"fifo", "/dev/shm/fifo.bin"},         {"socket", "/dev/shm/s.sock"},
      {"directory", "/dev/shm/dir.bin"},     {"device", "/dev/mtd0"},
      {"link to a fifo", "/dev/shm/link.bin"},
  };
  for (const Case& c : cases) {
    for (const char* action : {"-u", "-a", "-l"}) {
      SCOPED_TRACE(std::string(c.name) + " " + action);
      UpdateCamera cam(update_camera_spec(1));
      const std::string host = cam.path(c.path);
      int writer = -1;  // the FIFO's other end, held so that nothing can block
      const std::string fifo = cam.path("/dev/shm/fifo.bin");
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
      ASSERT_GE(writer, 0);
      ASSERT_EQ(::write(writer, std::string(kImgHeaderSize, 'x').data(), kImgHeaderSize),
                static_cast<ssize_t>(kImgHeaderSize));
      int sock = -1;
      if (std::string(c.name) == "socket") {
        sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (host.size() >= sizeof addr.sun_path) GTEST_SKIP() << "camera root too long for a socket";
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", host.c_str());
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      } else if (std::string(c.name) == "directory") {
        ASSERT_EQ(::mkdir(host.c_str(), 0700), 0);
      } else if (std::string(c.name) == "link to a fifo") {
        ASSERT_EQ(::symlink(fifo.c_str(), host.c_str()), 0);
      }
      const std::vector<std::string> before = all_devices(cam);
      cam.clear_logs();
      // A guard, not a timing: should the program block on the path after
      // all, the alarm ends the test process instead of hanging it.
      ::alarm(kBlockingGuardSeconds);
      const Output r = run_main({action, c.path});
      ::alarm(0);
      if (sock >= 0) ::close(sock);
      ::close(writer);
      EXPECT_EQ(r.result, kResultImageNotRegular);
      const std::string refusal = "Image " + c.path +
                                  " is not a regular file (FIFO, socket, device or directory): "
                                  "refused\n";
      const bool logged = std::string(action) != "-l";
      EXPECT_EQ(r.err, logged ? refusal + "update image is not a regular file!\n" : refusal);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(cam.flash_log(), std::vector<std::string>{});
      EXPECT_TRUE(all_devices(cam) == before);
      if (logged) {
        const std::string log = cam.read("/mnt/nand/upfw.log");
        ASSERT_EQ(log.size(), 512u);
        EXPECT_EQ(log.substr(0, 4), "-39\n");
        EXPECT_STREQ(log.c_str() + 256, "update image is not a regular file!\n");
      }
    }
  }
}

// ---- The image changed during the run -----------------------------------

// An image that suits the camera but differs from update_image_spec in
// every component; and one that a pre-flight gate refuses (version 7.0.76).
ImageSpec other_image_spec(bool refused_by_gate) {
  ImageSpec image = update_image_spec();
  for (ImageComponent& c : image.components) {
    for (uint8_t& b : c.data) b = static_cast<uint8_t>(b ^ 0x5A);
    if (refused_by_gate && c.index == UPFW_FS) c.version = 0x2D07004C;
  }
  return image;
}

struct Change {
  const char* name;
  std::string rule;  // the "change" rule without its trigger
};

std::vector<Change> changes_of(const img_header& h) {
  const auto at = [&](int index, uint32_t delta) {
    return std::to_string(h.entries[index].offset + delta);
  };
  return {
      {"valid image renamed over", "rename=/dev/shm/other.bin"},
      {"refused image renamed over", "rename=/dev/shm/refused.bin"},
      {"truncated", "truncate=" + std::to_string(kImgHeaderSize + 4096)},
      {"header byte", "overwrite=" + std::to_string(UPFW_FS * kImgEntrySize + 8) + ":4C"},
      {"bootloader byte", "overwrite=" + at(UPFW_BLD, 3000) + ":00"},
      {"kernel byte", "overwrite=" + at(UPFW_KER, 4000) + ":00"},
      {"root filesystem byte", "overwrite=" + at(UPFW_FS, 100) + ":00"},
      {"AI byte", "overwrite=" + at(UPFW_AI, 2500) + ":00"},
  };
}

// The verdict on a camera after a run of the checked image `checked`:
// single-copy partitions hold their old bytes or exactly the checked
// component; the boot strings name the new slot only when it holds exactly
// the checked kernel and root filesystem; status 0 only when the flash holds
// the checked image.
void judge(const UpdateCamera& cam, int code, const std::string& old_uboot,
           const std::string& old_ai) {
  const std::string uboot = cam.device_bytes("uboot");
  const std::string ai = cam.device_bytes("ai");
  const bool uboot_new = uboot == cam.expected_device(UPFW_BLD, "uboot");
  const bool ai_new = ai == cam.expected_device(UPFW_AI, "ai");
  EXPECT_TRUE(uboot == old_uboot || uboot_new) << "bootloader partition holds foreign bytes";
  EXPECT_TRUE(ai == old_ai || ai_new) << "AI partition holds foreign bytes";
  const bool slot_new = cam.device_bytes("ker2") == cam.expected_device(UPFW_KER, "ker2") &&
                        cam.device_bytes("fs2") == cam.expected_device(UPFW_FS, "fs2");
  const EnvCopy env = cam.flash_env();
  const bool switched = env.get("bootargs") == bootargs_for_slot(2);
  if (!switched) {
    EXPECT_EQ(env.get("bootargs"), bootargs_for_slot(1));
  }
  EXPECT_TRUE(!switched || slot_new) << "switched to a slot without the checked firmware";
  if (code == 0) {
    EXPECT_TRUE(uboot_new && ai_new && slot_new && switched) << "success without the image";
  }
}

// Runs -u on a fresh camera (signed or not) with the change `rule` made at
// `trigger` ("read=N" or "flash=N"); returns the status.
int run_changed(bool signed_mode, const std::string& rule, const std::string& trigger,
                std::string* why) {
  CameraSpec config = update_camera_spec(1);
  if (signed_mode) config.keys = {{"release.pem", release_key().pub}};
  UpdateCamera cam(config);
  std::string error;
  for (const auto& [path, refused] : {std::pair{"/dev/shm/other.bin", false},
                                      std::pair{"/dev/shm/refused.bin", true}}) {
    std::vector<uint8_t> other;
    EXPECT_TRUE(build_image(other_image_spec(refused), &other, &error)) << error;
    if (signed_mode) {
      EXPECT_TRUE(sign_image(&other, {seed_of(release_key())}, {}, {}, &error)) << error;
    }
    cam.write(path, bytes_of(other));
  }
  cam.put_image(update_image_spec());
  if (signed_mode) {
    std::vector<uint8_t> image = cam.image();
    EXPECT_TRUE(sign_image(&image, {seed_of(release_key())}, {}, {}, &error)) << error;
    cam.write(kImagePath, bytes_of(image));
  }
  const std::string old_uboot = cam.device_bytes("uboot");
  const std::string old_ai = cam.device_bytes("ai");
  hs_env_release(cam.env());
  cam.set_faults("change " + std::string(kImagePath) + " " + rule + " " + trigger + "\n");
  const Output r = run_main({"-u"});
  hs_env_release(cam.env());
  hs_env_load(cam.env());
  judge(cam, r.result, old_uboot, old_ai);
  *why = r.err;
  return r.result;
}

// Every change at every step: reads of the image (the first read, the
// pre-flight's, the CRC pass, the header, every page of every component)
// and flash operations (before the first erase, before and during the
// write of each partition).
void change_everywhere(bool signed_mode) {
  UpdateCamera probe(update_camera_spec(1));
  probe.put_image(update_image_spec());
  const std::vector<Change> changes = changes_of(probe.header());
  int runs = 0, succeeded = 0;
  for (const Change& c : changes) {
    std::vector<std::string> triggers;
    for (int n : {1, 2, 3, 5, 9, 20, 45, 80}) triggers.push_back("read=" + std::to_string(n));
    for (int n = 1; n <= 60; n += 5) triggers.push_back("flash=" + std::to_string(n));
    for (const std::string& t : triggers) {
      SCOPED_TRACE(std::string(signed_mode ? "signed: " : "unsigned: ") + c.name + " at " + t);
      std::string err;
      const int code = run_changed(signed_mode, c.rule, t, &err);
      ++runs;
      if (code == 0) ++succeeded;
    }
  }
  std::printf("image changes (%s): %d runs, %d ended in success with the checked image\n",
              signed_mode ? "signed" : "unsigned", runs, succeeded);
}

TEST(ImageChanged, UnsignedEveryChangeAtEveryStep) { change_everywhere(false); }
TEST(ImageChanged, SignedEveryChangeAtEveryStep) { change_everywhere(true); }

// A header changed after the pre-flight judged it: the run stops before
// its first erase with its own code, and the log says why.
TEST(ImageChanged, HeaderChangedAfterThePreflightStopsBeforeAnyErase) {
  // The identity is stored already: the pre-flight commits nothing.
  CameraSpec config = update_camera_spec(1);
  config.env.push_back("chipinfo=" + kPlainId);
  UpdateCamera cam(config);
  cam.put_image(update_image_spec());
  const std::vector<std::string> before = all_devices(cam);
  hs_env_release(cam.env());
  // Read 1 is the pre-flight's header; the change comes before read 2.
  cam.set_faults("change " + std::string(kImagePath) + " overwrite=" +
                 std::to_string(UPFW_KER * kImgEntrySize + 8) + ":01 read=2\n");
  const Output r = run_main({"-u"});
  EXPECT_EQ(r.result, kResultImageChanged);
  EXPECT_NE(r.err.find("Image /dev/shm/updateFM.bin changed since it was checked: the update "
                       "stops before writing anything\n"),
            std::string::npos)
      << r.err;
  const std::string log = cam.read("/mnt/nand/upfw.log");
  EXPECT_EQ(log.substr(0, 4), "-38\n");
  EXPECT_STREQ(log.c_str() + 256, "update image changed during the update!\n");
  EXPECT_EQ(cam.flash_log(), std::vector<std::string>{});
  EXPECT_TRUE(all_devices(cam) == before);
}

// ---- One -u reads the image down, once ---------------------------------

// The camera's platform, counting what the program does with the image:
// its opens, how often each byte of it is read, and the listings of the
// key directory (each is one load of the installed keys).
class ImageCountingPlatform : public PlatformWrapper {
 public:
  ImageCountingPlatform(Platform& camera, size_t image_size)
      : PlatformWrapper(camera), reads_(image_size, 0) {}
  int open(const char* path, int flags, unsigned mode) override {
    const int fd = PlatformWrapper::open(path, flags, mode);
    if (std::string(path) == kImagePath) {
      ++opens_;
      if (fd >= 0) image_fds_.push_back(fd);
    }
    return fd;
  }
  int close(int fd) override {
    image_fds_.erase(std::remove(image_fds_.begin(), image_fds_.end(), fd), image_fds_.end());
    return PlatformWrapper::close(fd);
  }
  ssize_t read(int fd, void* buf, size_t count) override {
    const int64_t at = is_image(fd) ? PlatformWrapper::seek(fd, 0, SEEK_CUR) : 0;
    const ssize_t n = PlatformWrapper::read(fd, buf, count);
    if (is_image(fd)) mark(static_cast<uint64_t>(at), n);
    return n;
  }
  ssize_t pread(int fd, void* buf, size_t count, uint64_t offset) override {
    const ssize_t n = PlatformWrapper::pread(fd, buf, count, offset);
    if (is_image(fd)) mark(offset, n);
    return n;
  }
  int list_dir(const char* dir, std::vector<std::string>* names) override {
    if (std::string(dir) == kKeyDir) ++key_loads_;
    return PlatformWrapper::list_dir(dir, names);
  }

  int opens() const { return opens_; }
  int key_loads() const { return key_loads_; }
  // How often bytes [begin, end) were read: the least and the most.
  std::pair<int, int> reads(uint64_t begin, uint64_t end) const {
    const auto [lo, hi] = std::minmax_element(reads_.begin() + begin, reads_.begin() + end);
    return {*lo, *hi};
  }

 private:
  bool is_image(int fd) const {
    return std::find(image_fds_.begin(), image_fds_.end(), fd) != image_fds_.end();
  }
  void mark(uint64_t at, ssize_t n) {
    for (ssize_t i = 0; i < n; ++i) ++reads_.at(at + i);
  }
  std::vector<int> image_fds_;
  int opens_ = 0;
  int key_loads_ = 0;
  std::vector<int> reads_;
};

// A whole -u of the program, unsigned and signed: the image is opened
// once, the keys are loaded once, and every component byte is read once by
// the checks and once for its write (a bootloader or the AI component into
// memory by the plan, a kernel or root filesystem by the writer), never
// more; the flash ends holding the image.
TEST(ImageOnce, OneUpdateOpensTheImageOnceAndReadsEachComponentByteAtMostTwice) {
  for (const int variant : {0, 1, 2}) {
    const bool signed_mode = variant != 0;
    const SigningLayout layout = variant == 2 ? SigningLayout::stream : SigningLayout::keep;
    SCOPED_TRACE(!signed_mode ? "unsigned" : variant == 2 ? "signed, stream layout" : "signed");
    CameraSpec config = update_camera_spec(1);
    if (signed_mode) config.keys = {{"release.pem", release_key().pub}};
    UpdateCamera cam(config);
    cam.put_image(update_image_spec());
    std::vector<uint8_t> image = cam.image();
    if (signed_mode) {
      std::string error;
      ASSERT_TRUE(sign_image(&image, {seed_of(release_key())}, {}, {}, &error, layout)) << error;
      cam.write(kImagePath, bytes_of(image));
    }
    hs_env_release(cam.env());
    ImageCountingPlatform counting(platform(), image.size());
    Argv a({"-u"});
    const Output r = capture([&] { return update_main(counting, a.argc(), a.argv()); });
    ASSERT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(counting.opens(), 1);
    EXPECT_EQ(counting.key_loads(), 1);
    for (const int index : {int{UPFW_BLD}, int{UPFW_KER}, int{UPFW_FS}, int{UPFW_AI}}) {
      const img_entry e = image_header_of(image).entries[index];
      EXPECT_EQ(counting.reads(e.offset, e.offset + e.size), std::make_pair(2, 2)) << index;
    }
    std::printf("-u (%s): %d open, %d key load, header bytes read %d to %d times\n",
                !signed_mode ? "unsigned" : variant == 2 ? "signed, stream layout" : "signed", counting.opens(), counting.key_loads(),
                counting.reads(0, kImgHeaderSize).first, counting.reads(0, kImgHeaderSize).second);
    EXPECT_TRUE(cam.device_bytes("uboot") == cam.expected_device(UPFW_BLD, "uboot"));
    EXPECT_TRUE(cam.device_bytes("ker2") == cam.expected_device(UPFW_KER, "ker2"));
    EXPECT_TRUE(cam.device_bytes("fs2") == cam.expected_device(UPFW_FS, "fs2"));
    EXPECT_TRUE(cam.device_bytes("ai") == cam.expected_device(UPFW_AI, "ai"));
    EXPECT_EQ(cam.flash_env().get("bootargs"), bootargs_for_slot(2));
  }
}

}  // namespace
}  // namespace upd::test

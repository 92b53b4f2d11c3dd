#include "image/image_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace upd {
namespace {

constexpr size_t kHeldPathSize = 256;

struct HeldImage {
  char path[kHeldPathSize] = {};
  int fd = -1;
  int open_errno = 0;  // the held open failed with this errno (fd -1)
  bool held = false;
  bool judged = false;
  img_header header{};
};

HeldImage& held() {
  static HeldImage image;
  return image;
}

}  // namespace

const char* image_result_text(int code) {
  switch (code) {
    case kResultImageNotRegular: return "update image is not a regular file!";
    case kResultImageChanged: return "update image changed during the update!";
    default: return nullptr;
  }
}

int image_hold(const char* path) {
  image_release();
  HeldImage& h = held();
  if (path == nullptr || std::strlen(path) >= kHeldPathSize) return 0;
  Platform& p = platform();
  const int fd = p.open(path, O_RDONLY | O_NONBLOCK);
  // A socket cannot be opened at all (ENXIO): it is no regular file either.
  int regular = fd >= 0 ? p.is_regular_file(fd) : (errno == ENXIO ? 0 : -1);
  if (fd >= 0 && regular < 0) regular = 0;
  if (regular == 0) {
    if (fd >= 0) p.close(fd);
    std::fprintf(stderr,
                 "Image %s is not a regular file (FIFO, socket, device or directory): refused\n",
                 path);
    return kResultImageNotRegular;
  }
  std::snprintf(h.path, sizeof h.path, "%s", path);
  h.held = true;
  h.fd = fd;
  h.open_errno = fd < 0 ? errno : 0;
  return 0;
}

void image_release() {
  HeldImage& h = held();
  if (h.fd >= 0) platform().close(h.fd);
  h = HeldImage{};
}

bool image_is_held(const char* path) {
  const HeldImage& h = held();
  return h.held && path != nullptr && std::strcmp(h.path, path) == 0;
}

int image_open(const char* path) {
  if (!image_is_held(path)) return platform().open(path, O_RDONLY);
  const HeldImage& h = held();
  if (h.fd < 0) {
    errno = h.open_errno;
    return -1;
  }
  if (platform().seek(h.fd, 0, SEEK_SET) != 0) return -1;
  return h.fd;
}

int image_close(int fd) {
  if (fd >= 0 && fd == held().fd) return 0;
  return platform().close(fd);
}

void image_set_judged_header(const char* path, const img_header& header) {
  if (!image_is_held(path)) return;
  HeldImage& h = held();
  h.header = header;
  h.judged = true;
}

const img_header* image_judged_header(const char* path) {
  const HeldImage& h = held();
  return image_is_held(path) && h.judged ? &h.header : nullptr;
}

}  // namespace upd

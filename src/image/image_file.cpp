/*
 * Holds one opened image for the run. Later opens of the same path get that handle rewound to 0,
 * and closing it is a no-op. Other paths go straight to the platform. hold refuses anything but a
 * regular file, and a judged header is kept only against the held path.
 */
#include "image/image_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace upd {

int ImageFile::hold(const char* path) {
  release();
  // A path that does not fit path_ is never held, yet hold returns 0; later steps then open it by
  // path.
  if (path == nullptr || std::strlen(path) >= kHeldPathSize) return 0;
  Platform& p = platform_;
  const int fd = p.open(path, O_RDONLY | O_NONBLOCK);
  // A socket cannot be opened at all (ENXIO): it is no regular file either.
  int regular = fd >= 0 ? p.is_regular_file(fd) : (errno == ENXIO ? 0 : -1);
  // A failed regular-file check counts as not regular, so the image is refused.
  if (fd >= 0 && regular < 0) regular = 0;
  if (regular == 0) {
    if (fd >= 0) p.close(fd);
    std::fprintf(stderr,
                 "Image %s is not a regular file (FIFO, socket, device or directory): refused\n",
                 path);
    return kResultImageNotRegular;
  }
  std::snprintf(path_, sizeof path_, "%s", path);
  held_ = true;
  fd_ = fd;
  // If the open failed, the path is still held with no handle, and open() hands back this errno.
  open_errno_ = fd < 0 ? errno : 0;
  return 0;
}

void ImageFile::release() {
  if (fd_ >= 0) platform_.close(fd_);
  std::memset(path_, 0, sizeof path_);
  fd_ = -1;
  open_errno_ = 0;
  held_ = false;
  judged_ = false;
  header_ = img_header{};
}

bool ImageFile::is_held(const char* path) const {
  return held_ && path != nullptr && std::strcmp(path_, path) == 0;
}

int ImageFile::open(const char* path) {
  if (!is_held(path)) return platform_.open(path, O_RDONLY);
  if (fd_ < 0) {
    errno = open_errno_;
    return -1;
  }
  if (platform_.seek(fd_, 0, SEEK_SET) != 0) return -1;
  return fd_;
}

int ImageFile::close(int fd) {
  if (fd >= 0 && fd == fd_) return 0;
  return platform_.close(fd);
}

void ImageFile::set_judged_header(const char* path, const img_header& header) {
  if (!is_held(path)) return;
  header_ = header;
  judged_ = true;
}

const img_header* ImageFile::judged_header(const char* path) const {
  return is_held(path) && judged_ ? &header_ : nullptr;
}

}  // namespace upd

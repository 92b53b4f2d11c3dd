// The virtual camera: handles and files.
#include "platform/sim/sim_platform.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/sim/sim_files.h"
#include "platform/sim/sim_state.h"

namespace upd {

namespace {

bool is_device(const std::string& path, const char* prefix) {
  const size_t n = std::strlen(prefix);
  // Matches only the prefix followed by one or more digits: "/dev/mtd5" matches, while "/dev/mtd"
  // and "/dev/mtd5ro" don't.
  if (path.size() <= n || path.compare(0, n, prefix) != 0) return false;
  return std::all_of(path.begin() + static_cast<long>(n), path.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

int SimPlatform::open(const char* path, int flags, unsigned mode) {
  // Absolute paths are normalised for fault matching and for the handle's path. The host path is
  // still built from the raw argument.
  const std::string cam = path[0] == '/' ? normalize_camera_path(path) : std::string(path);
  if (FaultRule* r = match_fault(s_->faults, "open", cam)) return fail(r, EIO);
  const std::string host = host_path(path);
  Handle h;
  h.path = cam;
  // O_ACCMODE isolates the access mode, since the three modes aren't independent bits.
  const int acc = flags & O_ACCMODE;
  h.writable = acc == O_WRONLY || acc == O_RDWR;
  if (is_device(cam, "/dev/mtd")) {
    h.kind = Handle::kMtd;
    // A device node: never created or truncated by open.
    h.host_fd = ::open(host.c_str(), (h.writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (h.host_fd < 0) return -1;
    if (!load_mtd_geometry(host, &h.geo)) {
      ::close(h.host_fd);
      // Any geometry failure is reported as ENODEV, replacing the errno load_mtd_geometry left,
      // after closing the host descriptor.
      errno = ENODEV;
      return -1;
    }
  } else if (is_device(cam, "/dev/i2c-") || cam == "/dev/mem") {
    h.kind = cam == "/dev/mem" ? Handle::kMem : Handle::kI2c;
    // I2C and /dev/mem nodes are opened read-only whatever flags the caller gave.
    h.host_fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (h.host_fd < 0) return -1;
  } else {
    h.host_fd = ::open(host.c_str(), flags | O_CLOEXEC, mode);
    if (h.host_fd < 0) return -1;
  }
  // The host descriptor number is both the handle's map key and the value returned.
  const int fd = h.host_fd;
  s_->handles[fd] = std::move(h);
  return fd;
}

int SimPlatform::close(int fd) {
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  // Copied before erase, which destroys the Handle stored in the map.
  const std::string path = h->path;
  const int host_fd = h->host_fd;
  s_->handles.erase(fd);
  const int rc = ::close(host_fd);
  // The host descriptor is already closed, so an injected close fault changes only the result, not
  // whether the file is released.
  if (FaultRule* r = match_fault(s_->faults, "close", path)) return fail(r, EIO);
  return rc;
}

// Every data transfer: positional when offset >= 0, else at the handle's
// position.
ssize_t SimPlatform::transfer(int fd, const char* op, void* rbuf, const void* wbuf, size_t count,
                              int64_t offset) {
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  if (h->kind == Handle::kMtd) {
    // An offset of -1 (from read and write) means the handle's own position. Only a positive count
    // advances it.
    const uint64_t at = offset >= 0 ? static_cast<uint64_t>(offset) : h->pos;
    const ssize_t n = mtd_transfer(*h, rbuf, wbuf, count, at, op);
    if (n > 0 && offset < 0) h->pos += static_cast<uint64_t>(n);
    return n;
  }
  if (rbuf != nullptr) apply_file_changes(h->path, true);
  FaultRule* r = match_fault(s_->faults, op, h->path);
  // A matched fault with negative short_len fails the call. Otherwise count is cut to short_len,
  // so a short_len of 0 gives a zero-byte transfer.
  if (r != nullptr && r->short_len < 0) return fail(r, EIO);
  if (r != nullptr) count = std::min(count, static_cast<size_t>(r->short_len));
  if (offset >= 0) {
    return rbuf != nullptr ? ::pread(h->host_fd, rbuf, count, static_cast<off_t>(offset))
                           : ::pwrite(h->host_fd, wbuf, count, static_cast<off_t>(offset));
  }
  return rbuf != nullptr ? ::read(h->host_fd, rbuf, count) : ::write(h->host_fd, wbuf, count);
}

ssize_t SimPlatform::read(int fd, void* buf, size_t count) {
  return transfer(fd, "read", buf, nullptr, count, -1);
}

ssize_t SimPlatform::write(int fd, const void* buf, size_t count) {
  return transfer(fd, "write", nullptr, buf, count, -1);
}

ssize_t SimPlatform::pread(int fd, void* buf, size_t count, uint64_t offset) {
  // Larger offsets are refused because transfer treats a negative int64_t as "use the position";
  // 2^63 would wrap negative and run as a sequential read.
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  return transfer(fd, "pread", buf, nullptr, count, static_cast<int64_t>(offset));
}

ssize_t SimPlatform::pwrite(int fd, const void* buf, size_t count, uint64_t offset) {
  // Same guard as in pread, for the same reason.
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  return transfer(fd, "pwrite", nullptr, buf, count, static_cast<int64_t>(offset));
}

int64_t SimPlatform::seek(int fd, int64_t offset, int whence) {
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  if (FaultRule* r = match_fault(s_->faults, "seek", h->path)) return fail(r, EIO);
  // Non-MTD handles seek on the host file itself.
  if (h->kind != Handle::kMtd) return ::lseek(h->host_fd, static_cast<off_t>(offset), whence);
  // The MTD character driver: the position stays within 0..size.
  int64_t base = 0;
  if (whence == SEEK_CUR) {
    base = static_cast<int64_t>(h->pos);
  } else if (whence == SEEK_END) {
    base = static_cast<int64_t>(h->geo.info.size);
  } else if (whence != SEEK_SET) {
    errno = EINVAL;
    return -1;
  }
  // For example, SEEK_END with -kSmallPage gives size - kSmallPage. A target of exactly size is
  // allowed, while size + 1 fails with EINVAL and leaves pos unchanged.
  const int64_t target = base + offset;
  if (target < 0 || target > static_cast<int64_t>(h->geo.info.size)) {
    errno = EINVAL;
    return -1;
  }
  h->pos = static_cast<uint64_t>(target);
  return target;
}

int SimPlatform::file_size(int fd, uint64_t* size) {
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  if (FaultRule* r = match_fault(s_->faults, "stat", h->path)) return fail(r, EIO);
  if (h->kind != Handle::kFile) {
    *size = 0;  // character devices report no size
    return 0;
  }
  struct stat st;
  if (::fstat(h->host_fd, &st) != 0) return -1;
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int SimPlatform::is_regular_file(int fd) {
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  if (FaultRule* r = match_fault(s_->faults, "stat", h->path)) return fail(r, EIO);
  if (h->kind != Handle::kFile) return 0;  // the camera's character devices
  struct stat st;
  if (::fstat(h->host_fd, &st) != 0) return -1;
  return S_ISREG(st.st_mode) ? 1 : 0;
}

int SimPlatform::fchmod(int fd, unsigned mode) {
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  if (FaultRule* r = match_fault(s_->faults, "fchmod", h->path)) return fail(r, EIO);
  // Device handles accept fchmod as a no-op that returns 0.
  if (h->kind != Handle::kFile) return 0;
  return ::fchmod(h->host_fd, mode);
}

int SimPlatform::exists(const char* path) {
  const std::string cam = path[0] == '/' ? normalize_camera_path(path) : std::string(path);
  // Returns ::stat's own 0 or -1. An injected stat fault reports ENOENT, as a missing file would.
  if (FaultRule* r = match_fault(s_->faults, "stat", cam)) return fail(r, ENOENT);
  struct stat st;
  return ::stat(host_path(path).c_str(), &st);
}

int SimPlatform::file_mode(const char* path, unsigned* mode) {
  const std::string cam = path[0] == '/' ? normalize_camera_path(path) : std::string(path);
  if (FaultRule* r = match_fault(s_->faults, "stat", cam)) return fail(r, ENOENT);
  struct stat st;
  if (::stat(host_path(path).c_str(), &st) != 0) return -1;
  *mode = st.st_mode;
  return 0;
}

int SimPlatform::list_dir(const char* dir, std::vector<std::string>* names) {
  const std::string cam = dir[0] == '/' ? normalize_camera_path(dir) : std::string(dir);
  if (FaultRule* r = match_fault(s_->faults, "opendir", cam)) return fail(r, EIO);
  return list_host_dir(host_path(dir).c_str(), names);
}

int SimPlatform::unlink(const char* path) {
  const std::string cam = path[0] == '/' ? normalize_camera_path(path) : std::string(path);
  if (FaultRule* r = match_fault(s_->faults, "unlink", cam)) return fail(r, EIO);
  return ::unlink(host_path(path).c_str());
}

// Has no effect on the host files.
void SimPlatform::sync_all() {}

// A real lock on the host file, so that two programs on one camera exclude
// each other as they would on the camera's device.
int SimPlatform::lock_exclusive(int fd) {
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, and an injected fault reports that
  // same errno.
  if (FaultRule* r = match_fault(s_->faults, "flock", h->path)) return fail(r, EWOULDBLOCK);
  return ::flock(h->host_fd, LOCK_EX | LOCK_NB);
}

}  // namespace upd

#include "env/env_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace upd {

namespace {

void report_not_locked(int err) {
  std::fprintf(stderr, "Error: cannot lock %s: %s; nothing done\n", kEnvLockDevice,
               std::strerror(err));
}

}  // namespace

EnvWriterLock::Result EnvWriterLock::acquire() {
  release();
  Platform& p = platform_;
  const int fd = p.open(kEnvLockDevice, O_RDONLY);
  if (fd < 0) {
    // Only a device that is not there means there is nothing to protect;
    // any other failure (no right, no handle left, an I/O error) might hide
    // a device that another writer is using.
    const int err = errno;
    if (err == ENOENT) return kNoDevice;
    report_not_locked(err);
    return kRefused;
  }
  if (p.lock_exclusive(fd) != 0) {
    const int err = errno;
    p.close(fd);
    if (err == EWOULDBLOCK) {
      std::fprintf(stderr,
                   "Error: another update is writing the flash or the boot environment "
                   "(%s is locked); nothing done\n",
                   kEnvLockDevice);
    } else {
      report_not_locked(err);
    }
    return kRefused;
  }
  fd_ = fd;
  return kHeld;
}

void EnvWriterLock::release() {
  if (fd_ < 0) return;
  platform_.close(fd_);
  fd_ = -1;
}

}  // namespace upd

// The virtual camera: the I2C bus.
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

#include "platform/sim/sim_state.h"

namespace upd {

// Only I2C handles are accepted, and a matching "i2c_request" fault rule fails the call before the
// request is examined. The slave request stores its value as the selected address that i2c_slave()
// reports, the two other accepted request codes succeed without effect, and any other code fails
// with ENOTTY.
int SimPlatform::i2c_request(int fd, unsigned long request, unsigned long value) {
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  if (h->kind != Handle::kI2c) {
    errno = ENOTTY;
    return -1;
  }
  if (FaultRule* r = match_fault(s_->faults, "i2c_request", h->path)) return fail(r, EIO);
  if (request == kI2cSlave) {
    s_->i2c_slave = value;
    return 0;
  }
  if (request == kI2cRequest709 || request == kI2cRequest70A) return 0;
  errno = ENOTTY;
  return -1;
}

ssize_t SimPlatform::i2c_read_byte(int fd, uint8_t* byte) {
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  if (h->kind != Handle::kI2c) {
    // A handle that is not I2C falls back to an ordinary one-byte read.
    return read(fd, byte, 1);
  }
  if (FaultRule* r = match_fault(s_->faults, "i2c_read", h->path)) return fail(r, EIO);
  uint8_t value = 0;
  // The incoming byte is the register address, used as the offset into the backing host file;
  // register 0x10 returns the file's byte at offset 16, which replaces *byte.
  if (::pread(h->host_fd, &value, 1, static_cast<off_t>(*byte)) != 1) {
    errno = EIO;
    return -1;
  }
  *byte = value;
  return 1;
}

}  // namespace upd

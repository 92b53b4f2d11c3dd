// The virtual camera: the MTD character driver.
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

using sim::hex;

// A read (rbuf) or write (wbuf) of flash through the MTD character driver.
ssize_t SimPlatform::mtd_transfer(Handle& h, void* rbuf, const void* wbuf, size_t count,
                                  uint64_t offset, const char* op) {
  const bool writing = wbuf != nullptr;
  // A write on a read-only handle fails before any fault rule is consulted.
  if (writing && !h.writable) {
    errno = EBADF;
    return -1;
  }
  FaultRule* r = match_fault(s_->faults, op, h.path);
  // A rule with a negative short_len fails the whole transfer. One with short_len of zero or more
  // only shortens it below, after the usual checks.
  if (r != nullptr && r->short_len < 0) return fail(r, EIO);
  const MtdInfo& info = h.geo.info;
  if (writing && offset >= info.size) {
    errno = ENOSPC;
    return -1;
  }
  // At or past the end, reads return 0 like end-of-file, while writes fail with ENOSPC. count is
  // clipped to the device, so size 0x1000, offset 0xF00 and count 0x200 gives 0x100.
  if (offset >= info.size) return 0;
  count = static_cast<size_t>(std::min<uint64_t>(count, info.size - offset));
  if (count == 0) return 0;
  // A short transfer: the driver moved fewer bytes than a valid request asked.
  const size_t moved = r != nullptr ? std::min(count, static_cast<size_t>(r->short_len)) : count;
  if (!writing) return ::pread(h.host_fd, rbuf, moved, static_cast<off_t>(offset));

  // NAND alignment is checked on the clipped full count, not on the shortened one, so a short_len
  // rule cannot make a misaligned write pass.
  if (info.type == kMtdNandFlash && info.writesize != 0 &&
      (offset % info.writesize != 0 || count % info.writesize != 0)) {
    errno = EINVAL;
    return -1;
  }
  // Every erase block touched by the whole range is checked before any byte changes. With
  // erasesize 0x10000, offset 0xFF00 and count 0x200, blocks 0 and 1 are checked.
  for (uint64_t b = offset / info.erasesize; b <= (offset + count - 1) / info.erasesize; ++b) {
    if (h.geo.bad.count(static_cast<uint32_t>(b)) != 0) {
      errno = EIO;
      return -1;
    }
  }
  // Counts one flash operation, which may apply scheduled file changes or cut the power and fail
  // with EIO.
  if (!flash_op_allowed()) return -1;
  // Only from here does the short length take effect; with short_len 0 the write returns 0 after
  // the operation was still counted.
  count = moved;
  if (count == 0) return 0;
  std::vector<uint8_t> cell(count);
  if (::pread(h.host_fd, cell.data(), count, static_cast<off_t>(offset)) !=
      static_cast<ssize_t>(count)) {
    errno = EIO;
    return -1;
  }
  const auto* data = static_cast<const uint8_t*>(wbuf);
  // Old bytes are ANDed with the new ones, so 0x0F written over 0xF0 leaves 0x00; only an erase
  // sets bits again.
  for (size_t i = 0; i < count; ++i) cell[i] &= data[i];  // flash only clears bits
  if (::pwrite(h.host_fd, cell.data(), count, static_cast<off_t>(offset)) !=
      static_cast<ssize_t>(count)) {
    errno = EIO;
    return -1;
  }
  append_log("flash_ops.log", "write " + h.path + " " + hex(offset) + " " + hex(count));
  return static_cast<ssize_t>(count);
}

int SimPlatform::mtd_get_info(int fd, MtdInfo* info) {
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  if (h->kind != Handle::kMtd) {
    errno = ENOTTY;
    return -1;
  }
  if (FaultRule* r = match_fault(s_->faults, "getinfo", h->path)) return fail(r, EIO);
  *info = h->geo.info;
  return 0;
}

int SimPlatform::mtd_get_bad_block(int fd, uint64_t offset) {
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  if (h->kind != Handle::kMtd) {
    errno = ENOTTY;
    return -1;
  }
  if (FaultRule* r = match_fault(s_->faults, "badblock", h->path)) return fail(r, EIO);
  if (h->geo.info.type != kMtdNandFlash) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (offset >= h->geo.info.size) {
    errno = EINVAL;
    return -1;
  }
  // The offset is mapped to its erase block, so any offset inside a bad block reports 1 and any
  // other offset reports 0.
  return h->geo.bad.count(static_cast<uint32_t>(offset / h->geo.info.erasesize)) != 0 ? 1 : 0;
}

int SimPlatform::mtd_unlock(int fd, const EraseRange& range) {
  (void)range;
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  if (FaultRule* r = match_fault(s_->faults, "unlock", h->path)) return fail(r, EIO);
  return 0;
}

int SimPlatform::mtd_lock(int fd, const EraseRange& range) {
  (void)range;
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  if (FaultRule* r = match_fault(s_->faults, "lock", h->path)) return fail(r, EIO);
  return 0;
}

int SimPlatform::mtd_erase(int fd, const EraseRange& range) {
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  if (h->kind != Handle::kMtd) {
    errno = ENOTTY;
    return -1;
  }
  if (!h->writable) {
    errno = EBADF;
    return -1;
  }
  if (FaultRule* r = match_fault(s_->faults, "erase", h->path)) return fail(r, EIO);
  const MtdInfo& info = h->geo.info;
  const uint64_t start = range.start;
  const uint64_t length = range.length;
  // The range must lie within the device, and both start and length must be multiples of
  // erasesize. A zero length passes these checks and returns below without counting a flash
  // operation.
  if (start >= info.size || length > info.size - start || start % info.erasesize != 0 ||
      length % info.erasesize != 0) {
    errno = EINVAL;
    return -1;
  }
  if (length == 0) return 0;
  if (!flash_op_allowed()) return -1;
  append_log("flash_ops.log", "erase " + h->path + " " + hex(start) + " " + hex(length));
  // Passes the first block index and the index just past the range; start 0x20000 and length
  // 0x20000 with erasesize 0x10000 give 2 and 4.
  return erase_blocks(h->host_fd, h->geo, start / info.erasesize,
                      (start + length) / info.erasesize, false)
             ? 0
             : -1;
}

}  // namespace upd

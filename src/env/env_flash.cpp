// The boot environment's flash access: reading a copy and writing both
// copies through the MTD driver, block by block, passing over bad blocks.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/flash_counts.h"
#include "common/report.h"
#include "env/env_format.h"
#include "env/env_store.h"
#include "env/env_store_state.h"
#include "platform/platform.h"

namespace upd {

using env_detail::close_device;
using env_detail::env_device;
using env_detail::err_text;
using env_detail::flag_byte;
using env_detail::g_store;
using env_detail::kEnvCopies;
using env_detail::round_down;
using env_format::kFlagOffset;

bool env_detail::close_device(int dev, int fd) {
  if (platform().close(fd) != 0) {
    std::fprintf(stderr, "I/O error on %s: %s\n", g_store.devices[dev].path, err_text());
    return false;
  }
  return true;
}

static int env_block_is_bad(int fd, uint8_t type, uint64_t block_start) {
  if (type != kMtdNandFlash) return 0;
  const int rc = platform().mtd_get_bad_block(fd, block_start);
  if (rc < 0) print_sys_error("Cannot read bad block mark");
  return rc;
}

static int env_read_range(int dev, int fd, void* buf, size_t count, uint64_t offset, uint8_t type) {
  const env_device& d = g_store.devices[dev];
  uint64_t block_start = round_down(offset, d.erase_size);
  uint64_t seek_in_block = offset - block_start;
  uint64_t block_len;
  uint64_t range_end;
  size_t read_len;
  if (type == kMtdNandFlash) {
    block_len = d.erase_size;
    range_end = round_down(d.offset, d.erase_size) + uint64_t{d.block_count} * d.erase_size;
    read_len = static_cast<size_t>(
        count < block_len - seek_in_block ? count : block_len - seek_in_block);
  } else {
    block_len = 0;
    range_end = offset + count;
    read_len = count;
  }
  size_t done = 0;
  while (done < count) {
    const int bad = env_block_is_bad(fd, type, block_start);
    if (bad < 0) return -1;
    if (block_start + seek_in_block + read_len > range_end) {
      std::fprintf(stderr, "Too few good blocks within range\n");
      return -1;
    }
    if (bad > 0) {
      block_start += block_len;
      continue;
    }
    const int64_t pos = static_cast<int64_t>(block_start + seek_in_block);
    if (platform().seek(fd, pos, SEEK_SET) != pos ||
        platform().read(fd, static_cast<uint8_t*>(buf) + done, read_len) !=
            static_cast<ssize_t>(read_len)) {
      std::fprintf(stderr, "Read error on %s: %s\n", d.path, err_text());
      return -1;
    }
    done += read_len;
    read_len = static_cast<size_t>(block_len < count - done ? block_len : count - done);
    seek_in_block = 0;
    block_start += block_len;
  }
  return static_cast<int>(done);
}

static int env_read_copy(int fd) {
  env_device& d = g_store.devices[g_store.current];
  MtdInfo info;
  if (platform().mtd_get_info(fd, &info) < 0) {
    print_sys_error("Cannot get MTD information");
    return -1;
  }
  if (info.type != kMtdNorFlash && info.type != kMtdNandFlash) {
    std::fprintf(stderr, "Unsupported flash type %u\n", unsigned{info.type});
    return -1;
  }
  d.flash_type = info.type;
  g_store.page_size[g_store.current] = info.type == kMtdNandFlash ? info.writesize : 0;
  const int n = env_read_range(g_store.current, fd, g_store.read_into, d.size, d.offset, d.flash_type);
  return n == static_cast<int>(d.size) ? 0 : -1;
}

namespace {

int read_current_copy() {
  const env_device& d = g_store.devices[g_store.current];
  const int fd = platform().open(d.path, O_RDONLY);
  if (fd < 0) {
    std::fprintf(stderr, "Can't open %s: %s\n", d.path, err_text());
    return -1;
  }
  const int rc = env_read_copy(fd);
  if (!close_device(g_store.current, fd)) return -1;
  return rc;
}

int commit_both_copies();

}  // namespace

int env_detail::env_flash_io(int mode) {
  if ((mode & O_ACCMODE) == O_RDONLY) return read_current_copy();
  return commit_both_copies();
}

namespace {

// Whether copy `i`, open in `fd`, can take a commit: the flash type found at
// load, a geometry in which the copy's range is whole erase blocks inside
// the device, and every erase block of the device under the copy's first
// block good (the read-modify-write and the erase need them all). 0, or -1
// after the message the commit would print.
int copy_can_take_commit(int i, int fd) {
  const env_device& d = g_store.devices[i];
  MtdInfo info;
  if (platform().mtd_get_info(fd, &info) < 0) {
    print_sys_error("Cannot get MTD information");
    return -1;
  }
  const uint64_t first = round_down(d.offset, d.erase_size);
  const uint64_t range_end = first + uint64_t{d.block_count} * d.erase_size;
  if (info.type != d.flash_type || info.erasesize == 0 || d.erase_size % info.erasesize != 0 ||
      info.size < range_end) {
    errno = EINVAL;
    std::fprintf(stderr, "MTD erase error on %s: %s\n", d.path, err_text());
    return -1;
  }
  const uint32_t step = d.flash_type == kMtdNandFlash ? info.erasesize : d.erase_size;
  for (uint64_t block = first; block < first + d.erase_size; block += step) {
    const int bad = env_block_is_bad(fd, d.flash_type, block);
    if (bad != 0) {
      if (bad > 0) std::fprintf(stderr, "Too few good blocks within range\n");
      return -1;
    }
  }
  return 0;
}

}  // namespace

int env_commit_check() {
  if (!g_store.loaded) return -1;
  int fds[kEnvCopies] = {-1, -1};
  int result = 0;
  for (int i : {g_store.current, 1 - g_store.current}) {
    const env_device& d = g_store.devices[i];
    fds[i] = platform().open(d.path, O_RDWR);
    if (fds[i] < 0) {
      std::fprintf(stderr, "Can't open %s: %s\n", d.path, err_text());
      result = -1;
      break;
    }
    if (copy_can_take_commit(i, fds[i]) != 0) {
      result = -1;
      break;
    }
  }
  for (int i = 0; i < kEnvCopies; ++i) {
    if (fds[i] >= 0 && !close_device(i, fds[i])) result = -1;
  }
  if (result != 0) std::fprintf(stderr, "Error: can't write fw_env to flash\n");
  return result;
}

static int env_mark_obsolete(int dev, int fd, uint64_t offset) {
  const int64_t pos = static_cast<int64_t>(offset);
  const int64_t at = platform().seek(fd, pos, SEEK_SET);
  if (at != pos) {
    std::fprintf(stderr, "Cannot seek to set the flag on %s \n", g_store.devices[dev].path);
    return static_cast<int>(at < 0 ? at : -1);
  }
  const uint8_t obsolete = kEnvFlagObsolete;
  const ssize_t rc = platform().write(fd, &obsolete, 1);
  if (rc < 0) print_sys_error("Could not set obsolete flag");
  return static_cast<int>(rc);
}

namespace {

// Writes `len` bytes of `data` to a just erased range at `start`. With NAND
// pages (`page` not 0, dividing `len`) pages that hold only 0xFF are left
// erased and the others are written in runs of consecutive pages. 0, -1 when
// positioning failed, -2 when a write came short.
int write_step(int fd, uint64_t start, const uint8_t* data, uint64_t len, uint32_t page) {
  Platform& p = platform();
  if (p.seek(fd, static_cast<int64_t>(start), SEEK_SET) == -1) return -1;
  if (page == 0 || len % page != 0) {
    return p.write(fd, data, len) == static_cast<ssize_t>(len) ? 0 : -2;
  }
  FlashCounts& counts = flash_counts();
  uint64_t pos = 0;  // where the device is positioned, from start
  for (uint64_t at = 0; at < len;) {
    if (all_erased(data + at, page)) {
      ++counts.pages_skipped;
      at += page;
      continue;
    }
    uint64_t run_end = at + page;
    while (run_end < len && !all_erased(data + run_end, page)) run_end += page;
    if (at != pos && p.seek(fd, static_cast<int64_t>(start + at), SEEK_SET) == -1) return -1;
    if (p.write(fd, data + at, run_end - at) != static_cast<ssize_t>(run_end - at)) return -2;
    counts.pages_written += (run_end - at) / page;
    pos = at = run_end;
  }
  return 0;
}

}  // namespace

// Erases and writes whole erase blocks (read-modify-write); bytes covered
// (a multiple of the erase size) or negative. On NAND, pages that hold only
// 0xFF stay erased (counted in flash_counts()).
static int env_write_range(int dev, int fd, const void* buf, size_t count, uint64_t offset,
                           uint8_t type) {
  const env_device& d = g_store.devices[dev];
  const uint64_t block_len = d.erase_size;
  const uint64_t range_end = round_down(d.offset, d.erase_size) + uint64_t{d.block_count} * d.erase_size;
  const uint64_t erase_start = round_down(offset, d.erase_size);
  if (erase_start >= range_end) {
    std::fprintf(stderr, "End of range reached, aborting\n");
    return -1;
  }
  const uint64_t erase_len = range_end - erase_start;
  const uint64_t seek_in_block = offset - erase_start;
  const uint64_t write_total = (seek_in_block + count + block_len - 1) / block_len * block_len;
  const uint64_t step_len = type == kMtdNandFlash ? block_len : erase_len;

  // Every byte handed to the driver comes from a buffer that holds it: the
  // caller's when the data fills whole steps, else a block buffer of the
  // old content with the data laid over it.
  const uint8_t* src = static_cast<const uint8_t*>(buf);
  uint64_t src_len = count;
  std::unique_ptr<uint8_t[]> block_buf;
  if (write_total > count || step_len > count) {
    src_len = erase_len > write_total ? erase_len : write_total;
    try {
      block_buf = std::make_unique_for_overwrite<uint8_t[]>(src_len);
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      std::fprintf(stderr, "Cannot malloc %u bytes: %s\n", static_cast<unsigned>(erase_len), err_text());
      return -1;
    }
    const int n = env_read_range(dev, fd, block_buf.get(), write_total, erase_start, type);
    if (n != static_cast<int>(write_total)) {
      return -1;
    }
    std::memcpy(block_buf.get() + seek_in_block, buf, count);
    src = block_buf.get();
  }

  int result = -1;
  uint64_t block_start = erase_start;
  uint64_t done = 0;
  while (true) {
    if (done >= write_total) {
      result = static_cast<int>(done);
      break;
    }
    const int bad = env_block_is_bad(fd, type, block_start);
    if (bad < 0) {
      result = bad;
      break;
    }
    if (block_start + step_len > range_end) {
      std::fprintf(stderr, "End of range reached, aborting\n");
      break;
    }
    if (bad > 0) {
      block_start += block_len;
      continue;
    }
    const EraseRange er{static_cast<uint32_t>(block_start), static_cast<uint32_t>(step_len)};
    platform().mtd_unlock(fd, er);
    if (platform().mtd_erase(fd, er) != 0) {
      std::fprintf(stderr, "MTD erase error on %s: %s\n", d.path, err_text());
      break;
    }
    flash_counts().blocks_erased += step_len / block_len;
    const int written = done + step_len > src_len
                            ? -2
                            : write_step(fd, block_start, src + done, step_len,
                                         type == kMtdNandFlash ? g_store.page_size[dev] : 0);
    if (written == -1) {
      std::fprintf(stderr, "Seek error on %s: %s\n", d.path, err_text());
      break;
    }
    if (written == -2) {
      std::fprintf(stderr, "Write error on %s: %s\n", d.path, err_text());
      break;
    }
    platform().run_command("sync");
    platform().mtd_lock(fd, er);
    done += block_len;
    block_start += block_len;
  }
  return result;
}

static int env_write_copy(int cur_fd, int target_fd, int target) {
  if (g_store.scheme == flag_scheme::boolean) {
    flag_byte() = kEnvFlagActive;
  } else {
    flag_byte() = static_cast<uint8_t>(flag_byte() + 1);
  }
  const env_device& cur = g_store.devices[g_store.current];
  const env_device& dst = g_store.devices[target];
  const int rc = env_write_range(target, target_fd, g_store.image.get(), cur.size, dst.offset, dst.flash_type);
  if (rc < 0) return rc;
  if (g_store.scheme == flag_scheme::boolean) {
    env_mark_obsolete(g_store.current, cur_fd, uint64_t{cur.offset} + kFlagOffset);
  }
  return 0;
}

namespace {

// Writes the other copy, then the current one. The current copy is only
// erased once the other copy holds the new image: while one copy is being
// rewritten the other is always valid, so a power cut at any point leaves
// either the old or the new environment.
int commit_both_copies() {
  const int cur = g_store.current;
  const int other = 1 - cur;
  const env_device& dc = g_store.devices[cur];
  const env_device& dother = g_store.devices[other];
  const int cur_fd = platform().open(dc.path, O_RDWR);
  if (cur_fd < 0) {
    std::fprintf(stderr, "Can't open %s: %s\n", dc.path, err_text());
    return -1;
  }
  int result = -1;
  const int other_fd = platform().open(dother.path, O_RDWR);
  if (other_fd < 0) {
    std::fprintf(stderr, "Can't open %s: %s\n", dother.path, err_text());
  } else {
    if (env_write_copy(cur_fd, other_fd, other) == 0) {
      result = env_write_copy(cur_fd, cur_fd, cur) < 0 ? -1 : 0;
    }
    if (!close_device(other, other_fd)) result = -1;
  }
  if (!close_device(cur, cur_fd)) return -1;
  return result;
}

}  // namespace

}  // namespace upd

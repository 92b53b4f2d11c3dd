// The boot environment's flash access: reading a copy and writing both
// copies through the MTD driver, block by block, passing over bad blocks
// with the flash layer's walk (flash/bad_blocks.h).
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
#include "flash/bad_blocks.h"
#include "platform/platform.h"

namespace upd {

using env_detail::close_device;
using env_detail::CopyWrite;
using env_detail::env_device;
using env_detail::err_text;
using env_detail::flag_byte;
using env_detail::state;
using env_detail::Store;
using env_detail::kEnvCopies;
using env_detail::round_down;
using env_format::kFlagOffset;

bool env_detail::close_device(const BootEnv& env, int dev, int fd) {
  if (env.platform().close(fd) != 0) {
    std::fprintf(stderr, "I/O error on %s: %s\n", state(env).devices[dev].path, err_text());
    return false;
  }
  return true;
}

namespace {

// Notes why the write of a copy failed (the commit's outcome names it).
void note_failure(const BootEnv& env, std::string why) { state(env).write_failure = std::move(why); }

// Prints "WHAT on PATH: ERROR\n" for device `dev` and notes "WHAT: ERROR".
void device_error(const BootEnv& env, int dev, const char* what) {
  const char* why = err_text();
  std::fprintf(stderr, "%s on %s: %s\n", what, state(env).devices[dev].path, why);
  note_failure(env, std::string(what) + ": " + why);
}

// Prints and notes a failure that names no device.
void range_error(const BootEnv& env, const char* what) {
  std::fprintf(stderr, "%s\n", what);
  note_failure(env, what);
}

}  // namespace

static int env_block_is_bad(const BootEnv& env, int fd, uint8_t type, uint64_t block_start) {
  if (type != kMtdNandFlash) return 0;
  const int rc = flash::block_is_bad(env.platform(), fd, block_start);
  if (rc < 0) {
    note_failure(env, std::string("Cannot read bad block mark: ") + err_text());
    print_sys_error("Cannot read bad block mark");
  }
  return rc;
}

// Moves *block (a block start) past bad blocks, on NAND, to the block that
// takes the next `need` bytes from its start; they must end within
// `range_end`. Each block is asked before the range is checked, a bad one
// too. 0, or after its message -1 when the range ends first
// (`range_message`) or the negative query result ("Cannot read bad block
// mark").
static int env_good_block(const BootEnv& env, int fd, uint8_t type, uint64_t* block,
                          uint64_t block_len, uint64_t need, uint64_t range_end,
                          const char* range_message) {
  int walk = flash::kGoodBlock;
  if (type == kMtdNandFlash) {
    walk = flash::walk_to_good_block(env.platform(), fd, block, block_len, flash::kNoEnd,
                                     [&](uint64_t bad) {
                                       return bad + need > range_end ? flash::AtBad::stop
                                                                     : flash::AtBad::pass;
                                     });
    if (walk < 0) {
      note_failure(env, std::string("Cannot read bad block mark: ") + err_text());
      print_sys_error("Cannot read bad block mark");
      return walk;
    }
  }
  if (walk == flash::kStoppedAtBad || *block + need > range_end) {
    range_error(env, range_message);
    return -1;
  }
  return 0;
}

static int env_read_range(const BootEnv& env, int dev, int fd, void* buf, size_t count,
                          uint64_t offset, uint8_t type) {
  const env_device& d = state(env).devices[dev];
  Platform& p = env.platform();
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
    if (env_good_block(env, fd, type, &block_start, block_len, seek_in_block + read_len, range_end,
                       "Too few good blocks within range") != 0) {
      return -1;
    }
    const int64_t pos = static_cast<int64_t>(block_start + seek_in_block);
    if (p.seek(fd, pos, SEEK_SET) != pos ||
        p.read(fd, static_cast<uint8_t*>(buf) + done, read_len) !=
            static_cast<ssize_t>(read_len)) {
      device_error(env, dev, "Read error");
      return -1;
    }
    done += read_len;
    read_len = static_cast<size_t>(block_len < count - done ? block_len : count - done);
    seek_in_block = 0;
    block_start += block_len;
  }
  return static_cast<int>(done);
}

static int env_read_copy(BootEnv& env, int fd) {
  Store& s = state(env);
  env_device& d = s.devices[s.current];
  MtdInfo info;
  if (env.platform().mtd_get_info(fd, &info) < 0) {
    print_sys_error("Cannot get MTD information");
    return -1;
  }
  if (info.type != kMtdNorFlash && info.type != kMtdNandFlash) {
    std::fprintf(stderr, "Unsupported flash type %u\n", unsigned{info.type});
    return -1;
  }
  d.flash_type = info.type;
  s.page_size[s.current] = info.type == kMtdNandFlash ? info.writesize : 0;
  const int n = env_read_range(env, s.current, fd, s.read_into, d.size, d.offset, d.flash_type);
  return n == static_cast<int>(d.size) ? 0 : -1;
}

namespace {

int read_current_copy(BootEnv& env) {
  const int cur = state(env).current;
  const env_device& d = state(env).devices[cur];
  const int fd = env.platform().open(d.path, O_RDONLY);
  if (fd < 0) {
    std::fprintf(stderr, "Can't open %s: %s\n", d.path, err_text());
    return -1;
  }
  const int rc = env_read_copy(env, fd);
  if (!close_device(env, cur, fd)) return -1;
  return rc;
}

int commit_both_copies(BootEnv& env);

}  // namespace

int env_detail::env_flash_io(BootEnv& env, int mode) {
  if ((mode & O_ACCMODE) == O_RDONLY) return read_current_copy(env);
  return commit_both_copies(env);
}

namespace {

// Whether copy `i`, open in `fd`, can take a commit: the flash type found at
// load, a geometry in which the copy's range is whole erase blocks inside
// the device, and every erase block of the device under the copy's first
// block good (the read-modify-write and the erase need them all). 0, or -1
// after the message the commit would print.
int copy_can_take_commit(const BootEnv& env, int i, int fd) {
  const env_device& d = state(env).devices[i];
  MtdInfo info;
  if (env.platform().mtd_get_info(fd, &info) < 0) {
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
    const int bad = env_block_is_bad(env, fd, d.flash_type, block);
    if (bad != 0) {
      if (bad > 0) std::fprintf(stderr, "Too few good blocks within range\n");
      return -1;
    }
  }
  return 0;
}

}  // namespace

int env_commit_check(const BootEnv& env) {
  const Store& s = state(env);
  if (!s.loaded) return -1;
  int fds[kEnvCopies] = {-1, -1};
  int result = 0;
  for (int i : {s.current, 1 - s.current}) {
    const env_device& d = s.devices[i];
    fds[i] = env.platform().open(d.path, O_RDWR);
    if (fds[i] < 0) {
      std::fprintf(stderr, "Can't open %s: %s\n", d.path, err_text());
      result = -1;
      break;
    }
    if (copy_can_take_commit(env, i, fds[i]) != 0) {
      result = -1;
      break;
    }
  }
  for (int i = 0; i < kEnvCopies; ++i) {
    if (fds[i] >= 0 && !close_device(env, i, fds[i])) result = -1;
  }
  if (result != 0) std::fprintf(stderr, "Error: can't write fw_env to flash\n");
  return result;
}

static int env_mark_obsolete(const BootEnv& env, int dev, int fd, uint64_t offset) {
  const int64_t pos = static_cast<int64_t>(offset);
  const int64_t at = env.platform().seek(fd, pos, SEEK_SET);
  if (at != pos) {
    std::fprintf(stderr, "Cannot seek to set the flag on %s \n", state(env).devices[dev].path);
    return static_cast<int>(at < 0 ? at : -1);
  }
  const uint8_t obsolete = kEnvFlagObsolete;
  const ssize_t rc = env.platform().write(fd, &obsolete, 1);
  if (rc < 0) print_sys_error("Could not set obsolete flag");
  return static_cast<int>(rc);
}

namespace {

// Writes `len` bytes of `data` to a just erased range at `start`. With NAND
// pages (`page` not 0, dividing `len`) pages that hold only 0xFF are left
// erased and the others are written in runs of consecutive pages, both
// counted in `counts`. 0, -1 when positioning failed, -2 when a write came
// short.
int write_step(Platform& p, FlashCounts& counts, int fd, uint64_t start, const uint8_t* data,
               uint64_t len, uint32_t page) {
  if (p.seek(fd, static_cast<int64_t>(start), SEEK_SET) == -1) return -1;
  if (page == 0 || len % page != 0) {
    return p.write(fd, data, len) == static_cast<ssize_t>(len) ? 0 : -2;
  }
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

namespace {

// Where a write of `count` bytes at `offset` of device `d` lands: erase
// blocks from the offset's block to the end of the copy's range.
struct WriteRange {
  uint64_t block_len;      // erase size
  uint64_t range_end;      // end of the copy's range
  uint64_t erase_start;    // the offset's block
  uint64_t erase_len;      // from there to the range's end
  uint64_t seek_in_block;  // the offset within its block
  uint64_t write_total;    // whole blocks covering the data
  uint64_t step_len;       // bytes erased and written at once
};

WriteRange write_range(const env_device& d, size_t count, uint64_t offset, uint8_t type) {
  WriteRange w;
  w.block_len = d.erase_size;
  w.range_end = round_down(d.offset, d.erase_size) + uint64_t{d.block_count} * d.erase_size;
  w.erase_start = round_down(offset, d.erase_size);
  w.erase_len = w.range_end > w.erase_start ? w.range_end - w.erase_start : 0;
  w.seek_in_block = offset - w.erase_start;
  w.write_total = (w.seek_in_block + count + w.block_len - 1) / w.block_len * w.block_len;
  w.step_len = type == kMtdNandFlash ? w.block_len : w.erase_len;
  return w;
}

// The bytes handed to the driver: the caller's when the data fills whole
// steps, else a block buffer of the old content with the data laid over it.
struct WriteSource {
  const uint8_t* data = nullptr;
  uint64_t len = 0;
  std::unique_ptr<uint8_t[]> block_buf;
};

}  // namespace

// Fills `src` for a write of `count` bytes of `buf` over `w` (reading the old
// content of the blocks when the data does not fill them). 0, or -1 after
// the message.
static int env_write_source(const BootEnv& env, int dev, int fd, const void* buf, size_t count,
                            uint8_t type, const WriteRange& w, WriteSource* src) {
  src->data = static_cast<const uint8_t*>(buf);
  src->len = count;
  if (w.write_total <= count && w.step_len <= count) return 0;
  src->len = w.erase_len > w.write_total ? w.erase_len : w.write_total;
  try {
    src->block_buf = std::make_unique_for_overwrite<uint8_t[]>(src->len);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    std::fprintf(stderr, "Cannot malloc %u bytes: %s\n", static_cast<unsigned>(w.erase_len),
                 err_text());
    note_failure(env, std::string("Cannot malloc: ") + err_text());
    return -1;
  }
  const int n =
      env_read_range(env, dev, fd, src->block_buf.get(), w.write_total, w.erase_start, type);
  if (n != static_cast<int>(w.write_total)) return -1;
  std::memcpy(src->block_buf.get() + w.seek_in_block, buf, count);
  src->data = src->block_buf.get();
  return 0;
}

// Erases one step at `block_start` and writes `data` (`w.step_len` bytes, of
// which `available` are there) into it, then syncs and locks it; *reached
// follows how far it came (an erase that failed, then one done). 0, or -1
// after the message.
static int env_write_step(const BootEnv& env, int dev, int fd, const WriteRange& w,
                          uint64_t block_start, const uint8_t* data, uint64_t available,
                          uint8_t type, CopyWrite* reached) {
  Platform& p = env.platform();
  const EraseRange er{static_cast<uint32_t>(block_start), static_cast<uint32_t>(w.step_len)};
  p.mtd_unlock(fd, er);
  if (*reached == CopyWrite::untouched) *reached = CopyWrite::erase_failed;
  if (p.mtd_erase(fd, er) != 0) {
    device_error(env, dev, "MTD erase error");
    return -1;
  }
  *reached = CopyWrite::damaged;  // until the whole range is written
  env.flash_counts().blocks_erased += w.step_len / w.block_len;
  const uint32_t page = type == kMtdNandFlash ? state(env).page_size[dev] : 0;
  const int written =
      w.step_len > available
          ? -2
          : write_step(p, env.flash_counts(), fd, block_start, data, w.step_len, page);
  if (written == -1) {
    device_error(env, dev, "Seek error");
    return -1;
  }
  if (written == -2) {
    device_error(env, dev, "Write error");
    return -1;
  }
  p.run_command("sync");
  p.mtd_lock(fd, er);
  return 0;
}

// Erases and writes whole erase blocks (read-modify-write); bytes covered
// (a multiple of the erase size) or negative; on failure *reached tells
// how far it came (env_store_state.h). On NAND, pages that hold only 0xFF
// stay erased (counted in the environment's flash
// counters).
static int env_write_range(const BootEnv& env, int dev, int fd, const void* buf, size_t count,
                           uint64_t offset, uint8_t type, CopyWrite* reached) {
  const WriteRange w = write_range(state(env).devices[dev], count, offset, type);
  if (w.erase_start >= w.range_end) {
    range_error(env, "End of range reached, aborting");
    return -1;
  }
  WriteSource src;
  if (env_write_source(env, dev, fd, buf, count, type, w, &src) != 0) return -1;
  uint64_t block_start = w.erase_start;
  uint64_t done = 0;
  while (done < w.write_total) {
    if (const int r = env_good_block(env, fd, type, &block_start, w.block_len, w.step_len,
                                     w.range_end, "End of range reached, aborting");
        r != 0) {
      return r;
    }
    const uint64_t available = src.len - done;
    if (env_write_step(env, dev, fd, w, block_start, src.data + done, available, type,
                       reached) != 0) {
      return -1;
    }
    done += w.block_len;
    block_start += w.block_len;
  }
  return static_cast<int>(done);
}

// Writes the image to copy `target`; on NOR then marks the current copy
// obsolete on flash, setting *marked when that worked.
static CopyWrite env_write_copy(BootEnv& env, int cur_fd, int target_fd, int target,
                                bool* marked) {
  Store& s = state(env);
  if (s.scheme == flag_scheme::boolean) {
    flag_byte(s) = kEnvFlagActive;
  } else {
    flag_byte(s) = static_cast<uint8_t>(flag_byte(s) + 1);
  }
  const env_device& cur = s.devices[s.current];
  const env_device& dst = s.devices[target];
  CopyWrite reached = CopyWrite::untouched;
  const int rc = env_write_range(env, target, target_fd, s.image.get(), cur.size, dst.offset,
                                 dst.flash_type, &reached);
  if (rc < 0) return reached;
  if (s.scheme == flag_scheme::boolean) {
    *marked = env_mark_obsolete(env, s.current, cur_fd, uint64_t{cur.offset} + kFlagOffset) == 1;
  }
  return CopyWrite::written;
}

namespace {

// How the writes of a commit ended, with the flag bytes they left on flash.
struct CommitWrites {
  CopyWrite other = CopyWrite::untouched;
  uint8_t other_flag = 0;
  CopyWrite current = CopyWrite::untouched;
  uint8_t current_flag = 0;
};

// Writes the other copy, then (when that worked) the current one.
void write_both(BootEnv& env, int cur_fd, int other_fd, CommitWrites* w) {
  Store& s = state(env);
  const int cur = s.current;
  bool marked = false;
  w->other = env_write_copy(env, cur_fd, other_fd, 1 - cur, &marked);
  if (w->other != CopyWrite::written) return;
  w->other_flag = flag_byte(s);
  if (marked) w->current_flag = kEnvFlagObsolete;
  s.write_failure.clear();
  marked = false;
  w->current = env_write_copy(env, cur_fd, cur_fd, cur, &marked);
  if (w->current == CopyWrite::written) w->current_flag = marked ? kEnvFlagObsolete : flag_byte(s);
}

// Writes the other copy, then the current one. The current copy is only
// erased once the other copy holds the new image: while one copy is being
// rewritten the other is always valid, so a power cut at any point leaves
// either the old or the new environment.
int commit_both_copies(BootEnv& env) {
  Store& s = state(env);
  Platform& p = env.platform();
  const int cur = s.current;
  const int other = 1 - cur;
  const env_device& dc = s.devices[cur];
  const env_device& dother = s.devices[other];
  CommitWrites w;
  w.other_flag = s.on_flash[other].flag;
  w.current_flag = s.on_flash[cur].flag;
  const int cur_fd = p.open(dc.path, O_RDWR);
  if (cur_fd < 0) {
    std::fprintf(stderr, "Can't open %s: %s\n", dc.path, err_text());
    env_detail::env_note_writes(env, w.other, w.other_flag, w.current, w.current_flag);
    return -1;
  }
  const int other_fd = p.open(dother.path, O_RDWR);
  if (other_fd < 0) {
    std::fprintf(stderr, "Can't open %s: %s\n", dother.path, err_text());
  } else {
    write_both(env, cur_fd, other_fd, &w);
  }
  int result = w.current == CopyWrite::written ? 0 : -1;
  if (other_fd >= 0 && !close_device(env, other, other_fd)) result = -1;
  if (!close_device(env, cur, cur_fd)) result = -1;
  env_detail::env_note_writes(env, w.other, w.other_flag, w.current, w.current_flag);
  return result;
}

}  // namespace

}  // namespace upd

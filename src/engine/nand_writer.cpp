#include "engine/nand_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "common/result_codes.h"
#include "common/flash_counts.h"
#include "common/report.h"
#include "common/run_events.h"
#include "engine/nand_flash.h"
#include "flash/bad_blocks.h"
#include "platform/platform.h"

namespace upd {
namespace {

// The files of one write, opened through the run's platform and image;
// whatever it opened is closed when the write ends (the run's image stays
// open).
struct WriteFiles {
  explicit WriteFiles(RunContext& run) : ctx(run) {}
  WriteFiles(const WriteFiles&) = delete;
  WriteFiles& operator=(const WriteFiles&) = delete;

  RunContext& ctx;
  int trace = -1;
  int device = -1;
  std::optional<ImageUse> image;
  // A component in memory: its bytes and the image range they stand for.
  const uint8_t* image_bytes = nullptr;
  uint64_t bytes_begin = 0;
  uint64_t bytes_end = 0;

  ~WriteFiles() { close_all(); }
  void close_all() {
    Platform& p = ctx.platform;
    for (int* fd : {&trace, &device}) {
      if (*fd >= 0) p.close(*fd);
      *fd = -1;
    }
    image.reset();
  }
  // Takes the component's source: false when the image cannot be read.
  bool open_image(const WriteSource& source, const write_job* job) {
    if (source.bytes != nullptr) {
      image_bytes = source.bytes;
      bytes_begin = job->offset;
      bytes_end = bytes_begin + job->size;
      return true;
    }
    image.emplace(ctx.image, source.path);
    return image->ok();
  }
  // Reads image bytes at `pos` like pread: fewer at the end, 0 past it.
  ssize_t read_image(void* buf, size_t count, uint64_t pos) {
    if (image_bytes == nullptr) return image->source().read_at(buf, count, pos);
    if (pos < bytes_begin) {
      errno = EINVAL;
      return -1;
    }
    const uint64_t held = pos < bytes_end ? bytes_end - pos : 0;
    const size_t n = held < count ? static_cast<size_t>(held) : count;
    if (n > 0) std::memcpy(buf, image_bytes + (pos - bytes_begin), n);
    return static_cast<ssize_t>(n);
  }
  int image_size(uint64_t* size) {
    if (image_bytes == nullptr) return image->source().size(size);
    *size = bytes_end;
    return 0;
  }
  // Appends to the trace file; a trace that could not be created is skipped.
  void trace_text(const char* text) {
    if (trace >= 0) (void)ctx.platform.write(trace, text, std::strlen(text));
  }
};

// The reporting of a failed bad-block query (code 8).
int bad_block_query_failed(WriteFiles* files, int ret) {
  const int err = errno;
  char line[64];
  std::snprintf(line, sizeof(line), "ioctl get bad block==ret:%d\n", ret);
  files->trace_text(line);
  files->close_all();
  errno = err;
  print_sys_error("ioctl get bad block");
  return kFlashBadBlockQuery;
}

// Counts the good erase blocks of the partition and the bytes of their
// whole pages into *target: 0, or the negative result of a failed
// bad-block query.
int count_good_blocks(Platform& p, int fd, NandTarget* target) {
  const MtdInfo& info = target->info;
  target->good_blocks = 0;
  target->capacity = 0;
  for (uint64_t block = 0; block < info.size; block += info.erasesize) {
    const int r = flash::block_is_bad(p, fd, block);
    if (r < 0) return r;
    if (r == 0) {
      const uint64_t bytes = info.size - block < info.erasesize ? info.size - block : info.erasesize;
      ++target->good_blocks;
      target->capacity += bytes - bytes % info.writesize;
    }
  }
  return 0;
}

// The writer's checks before its erase (steps up to the fit), on files that
// the caller owns: 0 with the device and the image open, or the writer's
// code after its messages.
int prepare_write(WriteFiles* files, const char* dev, const WriteSource& source,
                  const write_job* job, NandTarget* target) {
  const int open_result = nand_open(files->ctx.platform, dev, &files->device, &target->info);
  if (open_result != 0) {
    files->device = -1;  // closed by nand_open
    return open_result;
  }
  if (!files->open_image(source, job)) {
    std::fputs("open input file.\n", stderr);
    return kWriteInputOpen;
  }
  const MtdInfo& info = target->info;
  const uint32_t page = info.writesize;
  if (job->pad == 0 && job->size % page != 0) {
    files->close_all();
    std::fputs("file is not page aligned.\n", stderr);
    return kWriteNotPageAligned;
  }
  // The component must fit into the good blocks, its short last page
  // included; checked before anything is erased.
  target->pages_needed = job->size / page + (job->size % page != 0 ? 1 : 0);
  const int count_result = count_good_blocks(files->ctx.platform, files->device, target);
  if (count_result < 0) return bad_block_query_failed(files, count_result);
  if (target->pages_needed * page > target->capacity) {
    std::fprintf(stderr, "Image %d bytes, NAND page %d bytes, OOB area %u bytes, device size %u bytes\n",
                 static_cast<int>(job->size), static_cast<int>(page), info.oobsize, info.size);
    files->close_all();
    std::fputs("Input file does not fit into device!\n", stderr);
    return kWriteDoesNotFit;
  }
  return 0;
}

}  // namespace

int nand_flash_write_file(RunContext& ctx, const char* image_path, const write_job* job) {
  return nand_flash_write_file(ctx, WriteSource::image(image_path), job);
}

namespace {

// Erases the whole partition with the external erase program: 0, or 1
// after "Fail on erase mtd device!\n".
int erase_partition(RunContext& ctx, const char* dev, const char* part_name, const MtdInfo& info) {
  WatchedPhase erase(ctx.watcher, RunPhase::erase, part_name, info.size);
  char command[128];
  std::snprintf(command, sizeof(command), "/usr/sbin/flash_erase %s 0 0", dev);
  if (ctx.platform.run_command(command) != 0) {
    std::fputs("Fail on erase mtd device!\n", stderr);
    return kWriteEraseFailed;
  }
  erase.advance(info.size);
  return 0;
}

// What the page loop of one write has done, told to the watcher (if any)
// when the loop ends, whichever way.
struct WrittenBytes {
  explicit WrittenBytes(RunWatcher* watcher) : w(watcher) {}
  WrittenBytes(const WrittenBytes&) = delete;
  WrittenBytes& operator=(const WrittenBytes&) = delete;
  RunWatcher* w;
  uint64_t written = 0;
  uint64_t skipped = 0;
  ~WrittenBytes() {
    if (w != nullptr) w->bytes_written(written, skipped);
  }
};

// Puts one page of the component at the cursor, or leaves a page of only
// 0xFF as the erase left it: 0, or 10 after "Pwrite file to mtd fail.\n".
int put_page(WriteFiles* files, const std::vector<unsigned char>& buffer, uint32_t offset,
             WrittenBytes* done) {
  const size_t page = buffer.size();
  FlashCounts& counts = files->ctx.flash;
  if (all_erased(buffer.data(), page)) {
    ++counts.pages_skipped;
    done->skipped += page;
    return 0;
  }
  if (files->ctx.platform.pwrite(files->device, buffer.data(), page, offset) !=
      static_cast<ssize_t>(page)) {
    files->close_all();
    std::fputs("Pwrite file to mtd fail.\n", stderr);
    return kWritePageIncomplete;
  }
  ++counts.pages_written;
  done->written += page;
  return 0;
}

// The page loop of a write into the just erased partition: reads the
// component a page at a time and writes it past bad blocks. 0 when all of
// it was written, otherwise the writer's code (8 to 11) after its messages.
int write_pages(WriteFiles* files, const write_job* job, const MtdInfo& info,
                const char* part_name) {
  const uint32_t page = info.writesize;
  int64_t remaining = job->size;
  uint64_t image_pos = job->offset;
  WatchedPhase writing(files->ctx.watcher, RunPhase::write, part_name, job->size);
  WrittenBytes done(files->ctx.watcher);
  std::vector<unsigned char> buffer(page);
  NandCursor cursor;
  while (remaining != 0 && cursor.offset < info.size) {
    const int skip = nand_skip_bad_blocks(files->ctx.platform, files->device, info, &cursor);
    if (skip < 0) return bad_block_query_failed(files, skip);
    // Skipping a bad last block leads to the device end.
    if (cursor.offset >= info.size) break;
    size_t length = page;
    if (job->pad != 0 && remaining < static_cast<int64_t>(page)) {
      length = static_cast<size_t>(remaining);
      std::memset(buffer.data() + length, 0xFF, page - length);
    }
    const ssize_t got = files->read_image(buffer.data(), length, image_pos);
    if (got == 0) {
      std::fputs("read file return 0 size!\n", stderr);
      break;
    }
    if (got < 0 || static_cast<size_t>(got) != length) {
      files->close_all();
      std::fputs("File I/O error on input file.\n", stderr);
      return kWriteInputRead;
    }
    if (const int r = put_page(files, buffer, cursor.offset, &done); r != 0) return r;
    remaining -= static_cast<int64_t>(length);
    cursor.offset += page;
    image_pos += page;
    writing.advance(job->size - static_cast<uint64_t>(remaining));
  }
  files->close_all();
  if (remaining > 0) {
    std::fputs("Data was only partially written due to error\n", stderr);
    return kWritePartial;
  }
  return 0;
}

}  // namespace

int nand_flash_write_file(RunContext& ctx, const WriteSource& source, const write_job* job) {
  WriteFiles files(ctx);
  char dev[kWriteJobTextSize];
  std::snprintf(dev, sizeof(dev), "%.31s", job->dev);
  char part_name[kWriteJobTextSize];
  std::snprintf(part_name, sizeof(part_name), "%.31s", job->part_name);

  std::printf("nand_flash_write_file===");
  files.trace = ctx.platform.open(kWriteTracePath, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  files.trace_text("11111111111111\n");

  NandTarget target;
  const int prepared = prepare_write(&files, dev, source, job, &target);
  if (prepared != 0) return prepared;
  if (const int r = erase_partition(ctx, dev, part_name, target.info); r != 0) return r;
  ctx.flash.blocks_erased += target.good_blocks;
  if (const int r = write_pages(&files, job, target.info, part_name); r != 0) return r;
  ctx.platform.sync_all();
  return 0;
}

int nand_flash_plan_write(RunContext& ctx, const char* image_path, const write_job* job,
                          NandTarget* target) {
  return nand_flash_plan_write(ctx, WriteSource::image(image_path), job, target);
}

int nand_flash_plan_write(RunContext& ctx, const WriteSource& source, const write_job* job,
                          NandTarget* target) {
  WriteFiles files(ctx);
  char dev[kWriteJobTextSize];
  std::snprintf(dev, sizeof(dev), "%.31s", job->dev);
  const int prepared = prepare_write(&files, dev, source, job, target);
  if (prepared != 0) return prepared;

  // The image file must reach the component's end. The writer reads it a
  // page at a time from the component's offset: the first page that the
  // file does not hold whole tells how the write would end.
  uint64_t file_size = 0;
  if (files.image_size(&file_size) != 0) {
    files.close_all();
    std::fputs("File I/O error on input file.\n", stderr);
    return kWriteInputRead;
  }
  files.close_all();
  const uint64_t end = uint64_t{job->offset} + job->size;
  if (file_size >= end) return 0;
  const uint64_t held = file_size > job->offset ? file_size - job->offset : 0;
  if (held % target->info.writesize != 0) {
    std::fputs("File I/O error on input file.\n", stderr);
    return kWriteInputRead;
  }
  std::fputs("read file return 0 size!\n", stderr);
  std::fputs("Data was only partially written due to error\n", stderr);
  return kWritePartial;
}

bool nand_flash_same_content(RunContext& ctx, const char* image_path, const write_job* job) {
  return nand_flash_same_content(ctx, WriteSource::image(image_path), job);
}

bool nand_flash_same_content(RunContext& ctx, const WriteSource& source, const write_job* job,
                             std::vector<uint64_t>* bad_blocks) {
  Platform& p = ctx.platform;
  char dev[kWriteJobTextSize];
  std::snprintf(dev, sizeof(dev), "%.31s", job->dev);
  WriteFiles files(ctx);
  MtdInfo info;
  files.device = p.open(dev, O_RDONLY);
  if (files.device < 0 || p.mtd_get_info(files.device, &info) != 0) return false;
  info.erasesize *= kNandBlockGrouping;
  if (!nand_geometry_accepted(info.writesize, info.oobsize) || info.erasesize == 0) return false;
  const uint32_t page = info.writesize;
  if (job->pad == 0 && job->size % page != 0) return false;
  if (!files.open_image(source, job)) return false;

  std::vector<unsigned char> want(page), have(page);
  int64_t remaining = job->size;
  uint64_t image_pos = job->offset;
  NandCursor cursor;
  cursor.bad_blocks = bad_blocks;
  while (remaining > 0) {
    if (nand_skip_bad_blocks(p, files.device, info, &cursor, false) < 0) return false;
    if (cursor.offset >= info.size) return false;
    const size_t length = remaining < static_cast<int64_t>(page) ? static_cast<size_t>(remaining) : page;
    std::memset(want.data() + length, 0xFF, page - length);
    if (files.read_image(want.data(), length, image_pos) != static_cast<ssize_t>(length) ||
        p.pread(files.device, have.data(), page, cursor.offset) != static_cast<ssize_t>(page) ||
        std::memcmp(want.data(), have.data(), page) != 0) {
      return false;
    }
    remaining -= static_cast<int64_t>(length);
    cursor.offset += page;
    image_pos += page;
  }
  return true;
}

}  // namespace upd

#include "engine/nand_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/report.h"
#include "engine/nand_flash.h"
#include "platform/platform.h"

namespace upd {
namespace {

// The files of one write; whatever is open is closed when the write ends.
struct WriteFiles {
  int trace = -1;
  int device = -1;
  int image = -1;

  ~WriteFiles() { close_all(); }
  void close_all() {
    Platform& p = platform();
    for (int* fd : {&trace, &device, &image}) {
      if (*fd >= 0) p.close(*fd);
      *fd = -1;
    }
  }
  // Appends to the trace file; a trace that could not be created is skipped.
  void trace_text(const char* text) {
    if (trace >= 0) (void)platform().write(trace, text, std::strlen(text));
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
  return 8;
}

// Counts the pages of the partition's good erase blocks into *pages: 0, or
// the negative result of a failed bad-block query.
int count_good_pages(int fd, const MtdInfo& info, uint64_t* pages) {
  *pages = 0;
  for (uint64_t block = 0; block < info.size; block += info.erasesize) {
    const int r = nand_block_is_bad(fd, block, info.erasesize, false);
    if (r < 0) return r;
    if (r == 0) {
      const uint64_t bytes = info.size - block < info.erasesize ? info.size - block : info.erasesize;
      *pages += bytes / info.writesize;
    }
  }
  return 0;
}

}  // namespace

int nand_flash_write_file(const char* image_path, const write_job* job) {
  Platform& p = platform();
  WriteFiles files;
  char dev[kWriteJobTextSize];
  std::snprintf(dev, sizeof(dev), "%.31s", job->dev);

  std::printf("nand_flash_write_file===");
  files.trace = p.open(kWriteTracePath, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  files.trace_text("11111111111111\n");

  MtdInfo info;
  const int open_result = nand_open(dev, &files.device, &info);
  if (open_result != 0) {
    files.device = -1;  // closed by nand_open
    return open_result;
  }

  files.image = p.open(image_path, O_RDONLY);
  if (files.image < 0) {
    std::fputs("open input file.\n", stderr);
    return 5;
  }

  const uint32_t page = info.writesize;
  int64_t remaining = job->size;
  uint64_t image_pos = job->offset;

  const bool pad = job->pad != 0;
  if (!pad && job->size % page != 0) {
    files.close_all();
    std::fputs("file is not page aligned.\n", stderr);
    return 6;
  }

  // The component must fit into the good blocks, its short last page
  // included; checked before anything is erased.
  const uint64_t pages_needed = job->size / page + (job->size % page != 0 ? 1 : 0);
  uint64_t good_pages = 0;
  const int count_result = count_good_pages(files.device, info, &good_pages);
  if (count_result < 0) return bad_block_query_failed(&files, count_result);
  if (pages_needed > good_pages) {
    std::fprintf(stderr, "Image %d bytes, NAND page %d bytes, OOB area %u bytes, device size %u bytes\n",
                 static_cast<int>(job->size), static_cast<int>(page), info.oobsize, info.size);
    files.close_all();
    std::fputs("Input file does not fit into device!\n", stderr);
    return 7;
  }

  char command[128];
  std::snprintf(command, sizeof(command), "/usr/sbin/flash_erase %s 0 0", dev);
  if (p.run_command(command) != 0) {
    std::fputs("Fail on erase mtd device!\n", stderr);
    return 1;
  }

  std::vector<unsigned char> buffer(page);
  NandCursor cursor;
  while (remaining != 0 && cursor.offset < info.size) {
    const int skip = nand_skip_bad_blocks(files.device, info, &cursor);
    if (skip < 0) return bad_block_query_failed(&files, skip);
    // Skipping a bad last block leads to the device end.
    if (cursor.offset >= info.size) break;

    size_t length = page;
    if (pad && remaining < static_cast<int64_t>(page)) {
      length = static_cast<size_t>(remaining);
      std::memset(buffer.data() + length, 0xFF, page - length);
    }
    const ssize_t got = p.pread(files.image, buffer.data(), length, image_pos);
    if (got == 0) {
      std::fputs("read file return 0 size!\n", stderr);
      break;
    }
    if (got < 0 || static_cast<size_t>(got) != length) {
      files.close_all();
      std::fputs("File I/O error on input file.\n", stderr);
      return 9;
    }
    if (p.pwrite(files.device, buffer.data(), page, cursor.offset) != static_cast<ssize_t>(page)) {
      files.close_all();
      std::fputs("Pwrite file to mtd fail.\n", stderr);
      return 10;
    }
    remaining -= static_cast<int64_t>(length);
    cursor.offset += page;
    image_pos += page;
  }

  files.close_all();
  if (remaining > 0) {
    std::fputs("Data was only partially written due to error\n", stderr);
    return 11;
  }
  p.sync_all();
  return 0;
}

}  // namespace upd

// The NAND partition writer: copies one component of an update image into a
// raw NAND MTD partition, page by page from the partition's start, after
// erasing the partition whole with the external erase program and skipping
// erase blocks that the driver reports bad. It works in the run's context:
// its requests go to the run's platform, the image is read through the
// run's image, the run's watcher sees the erase and the write, and the
// run's flash counters count them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/run_context.h"
#include "platform/platform.h"

namespace upd {

constexpr size_t kWriteJobTextSize = 32;

// One partition write-and-verify request.
struct write_job {
  char dev[kWriteJobTextSize];        // target device, "/dev/mtdN"
  char part_name[kWriteJobTextSize];  // target partition's name (for the verifier)
  uint32_t offset;                    // component's byte offset in the image file
  uint32_t size;                      // component's length in bytes
  uint32_t flag;                      // image entry's flag word (only shown)
  uint32_t addr;                      // image entry's address word (only shown)
  uint32_t version;                   // component's version word
  uint32_t date;                      // component's date word
  uint32_t pad;                       // 1: fill a short last page with 0xFF; 0: whole pages only
};

// Where a write takes the component's bytes from: the run's image (its one
// handle while it is open; otherwise the file at `path`, opened for the
// write alone: image/update_image.h, ImageUse), or the component itself
// already in memory (job->size bytes; what the image holds at job->offset).
struct WriteSource {
  const char* path = nullptr;
  const uint8_t* bytes = nullptr;

  static WriteSource image(const char* image_path) { return {image_path, nullptr}; }
  static WriteSource memory(const uint8_t* component) { return {nullptr, component}; }
};

// The write trace, recreated by every write. Never through a symbolic link:
// a link in its place leaves the write without a trace.
constexpr const char* kWriteTracePath = "/mnt/nand3/update.txt";

// Writes `job->size` bytes from `job->offset` of the image file to the
// partition `job->dev`. 0 on success, otherwise:
//   1 erase failed, 2 device cannot be opened, 3 geometry request failed,
//   4 geometry not accepted, 5 image cannot be opened, 6 not whole pages
//   without pad, 7 does not fit the partition's good blocks, 8 bad-block
//   query failed, 9 image read failed, 10 page write failed, 11 data left
//   over (image ended early or partition end reached).
// Codes 2 to 7 leave the partition untouched (8 too when the query fails
// before the erase); 1 and 8 to 11 leave it erased or partly written.
// Pages that hold only 0xFF (the padding of a short last page included) are
// not programmed: the partition was just erased, so they read 0xFF already,
// and an erased page stays writable for the file system that later uses it.
// Adds to the run's flash counters: the good blocks erased, pages written
// and skipped.
int nand_flash_write_file(RunContext& ctx, const char* image_path, const write_job* job);
// The same from any source: code 5 only when a path cannot be opened.
int nand_flash_write_file(RunContext& ctx, const WriteSource& source, const write_job* job);

// The target of a write as the writer would find it.
struct NandTarget {
  MtdInfo info;               // geometry, erase block times the grouping factor
  uint32_t good_blocks = 0;   // erase blocks not marked bad
  uint64_t capacity = 0;      // bytes of the good blocks' whole pages
  uint64_t pages_needed = 0;  // pages the component takes, a short last one included
};

// Everything the writer checks before it erases, without erasing or
// writing: device, geometry, image file, alignment, fit against the good
// blocks (codes 2 to 8 as above, with the same messages on standard error,
// but without "nand_flash_write_file===" and without touching the write
// trace file). Then the image file must hold the component's whole range:
// where the writer would meet its end it gives the same code and messages
// (9 "File I/O error on input file.\n" when the file ends inside a page;
// 11 "read file return 0 size!\n" and "Data was only partially written due
// to error\n" when it ends where a page begins). 0 when the write can begin;
// *target is filled as far as the checks got.
int nand_flash_plan_write(RunContext& ctx, const char* image_path, const write_job* job,
                          NandTarget* target);
// The same from any source (a component in memory always holds its range).
int nand_flash_plan_write(RunContext& ctx, const WriteSource& source, const write_job* job,
                          NandTarget* target);

// Whether the partition of `job` already holds the component exactly as the
// writer would lay it down: every page of the component, its short last page
// padded with 0xFF, read with the writer's bad-block skipping. The bytes of
// the partition after the component are not compared. Reads only, prints
// nothing; false also when anything cannot be read (the writer then reports
// it). With `bad_blocks`, the start of every bad erase block the walk
// skipped is added to it: a walk that found the same content read exactly
// the pages the verifier reads, and what it met stands for the verifier's
// reading.
bool nand_flash_same_content(RunContext& ctx, const char* image_path, const write_job* job);
bool nand_flash_same_content(RunContext& ctx, const WriteSource& source, const write_job* job,
                             std::vector<uint64_t>* bad_blocks = nullptr);

}  // namespace upd

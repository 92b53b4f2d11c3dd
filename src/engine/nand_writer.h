// The NAND partition writer: copies one component of an update image into a
// raw NAND MTD partition, page by page from the partition's start, after
// erasing the partition whole with the external erase program and skipping
// erase blocks that the driver reports bad.
#pragma once

#include <cstddef>
#include <cstdint>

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
int nand_flash_write_file(const char* image_path, const write_job* job);

}  // namespace upd

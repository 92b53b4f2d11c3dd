// What the NAND writer and the read-back verifier share: the accepted
// geometries, opening a partition with its geometry, and the page walk past
// bad blocks (the flash layer's walk, flash/bad_blocks.h) that makes both
// visit the same pages. Every request goes to the given platform.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace upd {

// The erase block used for bad-block decisions is the device's erase block
// times this factor, which the bad-block message names. With the factor 1
// one query is made per erase block, at its start, as the flash layer asks.
constexpr uint32_t kNandBlockGrouping = 1;

// True for the five (page size, OOB size) pairs the writer and verifier
// accept: 512/16, 256/8, 2048/64, 2048/128, 4096/200.
bool nand_geometry_accepted(uint32_t page_size, uint32_t oob_size);

// Opens `dev` read-write and reads its geometry, with the erase block size
// already multiplied by the grouping factor. 0 with *fd open, or (device
// closed, message printed) 2: cannot open, 3: geometry request failed,
// 4: geometry not accepted.
int nand_open(Platform& platform, const char* dev, int* fd, MtdInfo* info);

// The position of a page walk over a partition.
struct NandCursor {
  uint32_t offset = 0;         // device offset of the next page
  int64_t block_start = -1;    // erase block last examined; -1: none yet
  // When set, the start of every bad erase block the walk skips is added
  // here (a silent walk keeps what a reporting one would have said).
  std::vector<uint64_t>* bad_blocks = nullptr;
};

// Moves the cursor past bad erase blocks: whenever the offset has entered a
// block not yet examined, the flash layer's walk queries it, reported on
// standard error when bad ("Bad block at %x, %u block(s) from %x will be
// skipped\n") and
// the offset moved to the start of the next block. Nothing is asked at or
// past the device end: an offset that got there is left for the caller to
// stop at. 0, or the negative query result (errno set) when a query failed.
// Without `report` bad blocks are skipped silently.
int nand_skip_bad_blocks(Platform& platform, int fd, const MtdInfo& info, NandCursor* cursor,
                         bool report = true);

// The line a reporting walk prints for the bad erase block at `block`
// ("Bad block at %x, %u block(s) from %x will be skipped\n" on standard
// error; with the grouping factor 1 the block is queried once, at its start).
void nand_report_bad_block(uint64_t block);

}  // namespace upd

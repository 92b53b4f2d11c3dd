/*
 * Opens a NAND MTD device, checks its geometry, and moves a write cursor past bad erase blocks.
 * nand_open fills the MtdInfo that nand_skip_bad_blocks needs, and its nonzero erase size is what
 * keeps the rounding there defined. The cursor's block_start remembers the last block already
 * walked, so each erase block is asked about once. Each bad block found can be printed and is
 * appended to the cursor's list when one is given.
 */
#include "engine/nand_flash.h"

#include <cstdint>
#include <cstdio>

#include "common/result_codes.h"
#include "common/report.h"
#include "flash/bad_blocks.h"

namespace upd {
namespace {

void print_bad_block(uint64_t query, uint64_t block) {
  std::fprintf(stderr, "Bad block at %x, %u block(s) from %x will be skipped\n",
               static_cast<unsigned>(query), kNandBlockGrouping, static_cast<unsigned>(block));
}

}  // namespace

void nand_report_bad_block(uint64_t block) {
  static_assert(kNandBlockGrouping == 1, "one query per erase block, at its start");
  print_bad_block(block, block);
}

// True only for an exact page and OOB pair from the table: a 2048-byte page passes with 64 or 128
// OOB bytes, but not with 100.
bool nand_geometry_accepted(uint32_t page_size, uint32_t oob_size) {
  struct Geometry {
    uint32_t page, oob;
  };
  static constexpr Geometry kAccepted[] = {
      {512, 16}, {256, 8}, {2048, 64}, {2048, 128}, {4096, 200},
  };
  for (const Geometry& g : kAccepted) {
    if (g.page == page_size && g.oob == oob_size) return true;
  }
  return false;
}

// On success *fd stays open and the caller owns it; on each later failure it is closed and a
// distinct result code is returned.
int nand_open(Platform& p, const char* dev, int* fd, MtdInfo* info) {
  *fd = p.open(dev, O_RDWR);
  if (*fd < 0) {
    print_sys_error("open flash");
    return kFlashOpenFailed;
  }
  if (p.mtd_get_info(*fd, info) < 0) {
    print_sys_error("MEMGETINFO");
    p.close(*fd);
    return kFlashGeometryFailed;
  }
  // Scaled before the check, so the zero test applies to the grouped erase size.
  info->erasesize *= kNandBlockGrouping;
  if (!nand_geometry_accepted(info->writesize, info->oobsize) || info->erasesize == 0) {
    std::fputs("Unknown flash (not normal NAND)\n", stderr);
    p.close(*fd);
    return kFlashUnknownGeometry;
  }
  return 0;
}

int nand_skip_bad_blocks(Platform& p, int fd, const MtdInfo& info, NandCursor* cursor,
                         bool report) {
  static_assert(kNandBlockGrouping == 1, "the flash layer asks once per erase block, at its start");
  const uint32_t erasesize = info.erasesize;
  if (cursor->offset >= info.size) return 0;
  // Rounds down to its erase block, e.g. erasesize 0x20000 and offset 0x50000 give block 0x40000.
  uint64_t block = cursor->offset - cursor->offset % erasesize;
  // That block was already walked, so further calls inside it skip the query.
  if (static_cast<int64_t>(block) == cursor->block_start) return 0;
  const uint64_t first = block;
  const int r = flash::walk_to_good_block(p, fd, &block, erasesize, info.size,
                                          [&](uint64_t bad) {
                                            if (report) nand_report_bad_block(bad);
                                            if (cursor->bad_blocks != nullptr) {
                                              cursor->bad_blocks->push_back(bad);
                                            }
                                            cursor->block_start = static_cast<int64_t>(bad);
                                            return flash::AtBad::pass;
                                          });
  // The data meant for a bad block goes to the next good one. A 32-bit
  // offset cannot pass the device end; it stops at its top.
  if (block != first) cursor->offset = static_cast<uint32_t>(block > UINT32_MAX ? UINT32_MAX : block);
  // When the end is reached, block_start keeps the last bad block the callback set.
  if (r != flash::kEndReached) cursor->block_start = static_cast<int64_t>(block);
  // A negative walk result passes through; any other becomes 0.
  return r < 0 ? r : 0;
}

}  // namespace upd

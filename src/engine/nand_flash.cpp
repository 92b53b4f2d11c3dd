#include "engine/nand_flash.h"

#include <cstdint>
#include <cstdio>

#include "common/result_codes.h"
#include "common/report.h"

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
  info->erasesize *= kNandBlockGrouping;
  if (!nand_geometry_accepted(info->writesize, info->oobsize) || info->erasesize == 0) {
    std::fputs("Unknown flash (not normal NAND)\n", stderr);
    p.close(*fd);
    return kFlashUnknownGeometry;
  }
  return 0;
}

int nand_block_is_bad(Platform& p, int fd, uint64_t block, uint32_t erasesize, bool report) {
  bool bad = false;
  for (uint64_t query = block; query < block + erasesize;
       query += erasesize / kNandBlockGrouping) {
    const int r = p.mtd_get_bad_block(fd, query);
    if (r < 0) return r;
    if (r > 0) {
      bad = true;
      if (report) print_bad_block(query, block);
    }
  }
  return bad ? 1 : 0;
}

int nand_skip_bad_blocks(Platform& p, int fd, const MtdInfo& info, NandCursor* cursor,
                         bool report) {
  const uint32_t erasesize = info.erasesize;
  while (cursor->offset < info.size) {
    const uint64_t block = cursor->offset - cursor->offset % erasesize;
    if (static_cast<int64_t>(block) == cursor->block_start) return 0;
    cursor->block_start = static_cast<int64_t>(block);
    const int r = nand_block_is_bad(p, fd, block, erasesize, report);
    if (r < 0) return r;
    if (r > 0) {
      if (cursor->bad_blocks != nullptr) cursor->bad_blocks->push_back(block);
      // The data meant for a bad block goes to the next good one. A 32-bit
      // offset cannot pass the device end; it stops at its top.
      const uint64_t next = block + erasesize;
      cursor->offset = static_cast<uint32_t>(next > UINT32_MAX ? UINT32_MAX : next);
    }
  }
  return 0;
}

}  // namespace upd

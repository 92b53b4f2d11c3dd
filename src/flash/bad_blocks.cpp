/*
 * Turns every positive answer of the query into 1, and passes 0 and failures through unchanged.
 */
#include "flash/bad_blocks.h"

namespace upd::flash {

int block_is_bad(Platform& p, int fd, uint64_t block) {
  const int r = p.mtd_get_bad_block(fd, block);
  return r > 0 ? 1 : r;
}

}  // namespace upd::flash

// Bad erase blocks of raw NAND, and the one walk that passes over them.
//
// A bad block is never erased, written or read: what was meant for it goes
// to the next good block, one erase block further on, and consecutive bad
// blocks are passed one after the other. Every reader and writer of a raw
// partition walks this way (the boot environment's copies, the components
// an update writes, reads back and compares), so that what one wrote the
// other finds:
//   - each erase block is asked about once, at its start
//     (Platform::mtd_get_bad_block), in ascending order;
//   - the walk ends at the first good block, at a bad block where its
//     caller stops it, or at its end, where nothing is asked;
//   - it prints nothing and counts nothing: what a bad block or a failed
//     query says, and what the caller's range allows, is the caller's.
// NOR flash has no bad blocks: its callers do not walk.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace upd::flash {

// Whether the erase block starting at `block` of the open MTD device `fd` is
// bad: 1 bad, 0 good, or the negative query result (errno set).
int block_is_bad(Platform& p, int fd, uint64_t block);

// What a walk does with a bad block it met.
enum class AtBad { pass, stop };

// How a walk ended (a negative value is a failed query).
enum WalkEnd : int {
  kGoodBlock = 0,     // *block is the start of a good block
  kStoppedAtBad = 1,  // the caller stopped the walk at the bad block *block
  kEndReached = 2,    // *block is at or past `end`; nothing was asked there
};

// A walk that no device end bounds: its caller stops it at a bad block.
constexpr uint64_t kNoEnd = UINT64_MAX;

// Walks from the erase block starting at `*block`, `erase_size` bytes (not
// 0) a block: asks each block below `end` in turn; a bad one is handed to
// `at_bad(block)`, which says whether the walk passes it for the next block
// or stops there. One of WalkEnd with *block where the walk ended, or the
// negative query result (errno set) with *block at the block asked.
template <typename AtBadFn>
int walk_to_good_block(Platform& p, int fd, uint64_t* block, uint64_t erase_size, uint64_t end,
                       AtBadFn&& at_bad) {
  for (; *block < end; *block += erase_size) {
    const int bad = block_is_bad(p, fd, *block);
    if (bad <= 0) return bad;
    if (at_bad(*block) == AtBad::stop) return kStoppedAtBad;
  }
  return kEndReached;
}

}  // namespace upd::flash

// Counters of what a run did to NAND: erase blocks erased, pages
// programmed, and pages left erased because they held only 0xFF. Kept for
// tests and benchmarks; nothing in the program decides anything by them.
// The run's context holds the run's counters (engine/run_context.h); its
// boot environment counts its commits into the same ones (env/boot_env.h).
#pragma once

#include <cstdint>

namespace upd {

struct FlashCounts {
  uint64_t blocks_erased = 0;   // erase blocks erased (component writes and environment commits)
  uint64_t pages_written = 0;   // pages programmed
  uint64_t pages_skipped = 0;   // all-0xFF pages left erased instead of programmed
};

// True when all `count` bytes at `data` are 0xFF (an erased NAND page reads so).
bool all_erased(const void* data, uint64_t count);

}  // namespace upd

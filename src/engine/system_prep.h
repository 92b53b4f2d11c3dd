// Preparation of the running camera for rewriting its raw NAND partitions:
// cache drop, unmounting the AI partition's file systems, and the forced
// stop of the application processes as a last resort, all through the
// given platform. None of these can
// stop an update; the update run goes on whatever they return.
#pragma once

#include "common/result_codes.h"

namespace upd {

class Platform;

// umount_ai_part gives up at the match after this many (2 s each).
constexpr int kUmountAiMatchLimit = 15;
constexpr unsigned long long kPrepSleepUs = 2000000;

// Drops the kernel's page caches and flushes file systems: 0, or -1 when the
// cache drop was refused.
int clean_memory(Platform& platform);

// Unmounts "/mnt/nand4" and "/mnt/nand5" while the mount table lists a
// directory containing "nand4" or "nand5", sleeping 2 s per match, then
// detaches UBI device 1: 0. After more than 15 matches it logs code 255,
// stops the application processes and returns -17; -17 too when the mount
// table cannot be read.
int umount_ai_part(Platform& platform);

}  // namespace upd

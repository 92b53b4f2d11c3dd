// Whether a slot's kernel partition holds anything to boot, as far as its
// first pages tell.
//
// The boot loader reads the kernel from the start of "ker1" or "ker2"
// (skipping bad erase blocks, as the NAND writer does when it writes one),
// so a partition whose first pages are erased cannot boot, whatever follows:
// a camera from the factory with an empty slot, or a slot erased by other
// means. An update that stopped while writing a kernel leaves the slot
// marked incomplete (env/slot_mark.h); this check is about the bytes alone.
#pragma once

#include <string>

namespace upd {

class Platform;

// Pages read from the start of the kernel partition, on good erase blocks.
constexpr int kKernelCheckPages = 4;

enum class SlotKernel {
  present,    // one of the pages read holds a byte other than 0xFF
  erased,     // every page read is all 0xFF
  unchecked,  // the partition could not be found or read, or has no good
              // erase block: see the reason
};

// Reads up to kKernelCheckPages pages of "ker<slot>" (slot 1 or 2) from its
// device as "/proc/mtd" lists it, read-only, walking the erase blocks the
// way the writer and the verifier do (bad ones skipped, silently) and
// stopping at the first page that is not all 0xFF. With `unchecked`,
// *why says what failed, for a message ("/proc/mtd lists no partition
// ker2", "reading /dev/mtd4 failed: Input/output error", ...). Nothing is
// printed and nothing is written. Every request goes to `platform`.
SlotKernel check_slot_kernel(Platform& platform, int slot, std::string* why);

}  // namespace upd

// The boot loader's verdict on a virtual camera: which environment copy it
// takes, which slot "bootargs" and "bootcmd" name, and whether that slot's
// kernel and root filesystem on flash are whole. Used after power cuts and
// injected faults to prove the camera still boots.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/sim_camera.h"

namespace upd::test {

// Content a partition may hold: the firmware of that version and size whose
// bytes have that CRC-32 (the installed firmware, or an image's component).
struct KnownContent {
  uint32_t version = 0;
  uint32_t size = 0;
  uint32_t crc = 0;
};
// Partition name ("ker1", "fs2", ...) -> the contents it may hold.
using KnownContents = std::map<std::string, std::vector<KnownContent>>;

struct BootVerdict {
  bool bootable = false;
  std::string why;       // the reason when not bootable
  int slot = 0;          // the slot both boot strings name
  std::string bootargs;
  std::string bootcmd;
  std::vector<std::string> entries;  // the chosen copy's entries
  // The value of `name` in the chosen copy, or "<unset>".
  std::string get(const std::string& name) const;
  // Whether the chosen copy's "slot_incomplete" holds the digit of `slot`.
  bool marked_incomplete(int slot) const;
};

// Loads the environment as the boot loader would (the virtual camera's
// own reading of the two copies, platform/sim/boot_loader_env.h), finds the
// slot named by the first "=fs1"/"=fs2" not followed by a letter, digit or
// underscore in "bootargs" and the first "ker1"/"ker2" standing as a word
// of its own in "bootcmd" (they must agree), refuses a slot that the
// environment's "slot_incomplete" marks, and checks that the slot is whole
// (slot_whole).
BootVerdict boot_camera(const SimCamera& cam, const KnownContents& known);

// Whether the first `size` bytes of the kernel and root filesystem
// partitions of `slot` have the CRC-32 of a known content whose version and
// size are the partition's firmware record in `entries`; *why says what is
// not whole.
bool slot_whole(const SimCamera& cam, const std::vector<std::string>& entries, int slot,
                const KnownContents& known, std::string* why);

// The CRC-32 of the first `size` bytes of a partition.
uint32_t partition_crc(const SimCamera& cam, const std::string& part, uint32_t size);

}  // namespace upd::test

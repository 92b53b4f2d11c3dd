// Lays out a virtual camera in a directory: MTD devices, kernel views,
// the directories the program writes into. Used by mkcamera and the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace upd {

struct PartitionSpec {
  std::string name;
  uint32_t size = 0;  // bytes, whole erase blocks
  uint32_t erasesize = 524288;
  uint32_t writesize = 2048;
  uint32_t oobsize = 64;
  uint8_t type = kMtdNandFlash;
  std::vector<uint32_t> bad;  // erase block indices
  // Bytes at the start of the first good erase block (where the NAND writer
  // puts a component's first page); the rest stays erased. The default
  // camera's "ker1" and "ker2" hold kernel_stand_in(1) and (2): both slots
  // installed. Empty: the partition is all erased.
  std::string data;
};

// The few bytes the default camera's kernel partitions start with: a
// legacy U-Boot image header's magic (27 05 19 56) and a name, so that the
// slot is not blank.
std::string kernel_stand_in(int slot);

struct CameraSpec {
  // The running slot named in /proc/cmdline ("ubi.mtd=fs1" / "fs2"); 0: none.
  int slot = 1;
  // ROOT/dev/mtd0, mtd1, ... in order; the default camera has the 11
  // partitions "uboot", "env1", "env2", "ker1", "ker2", "fs1", "fs2", "cfg",
  // "oem", "rsd", "ai".
  std::vector<PartitionSpec> parts;
  // Further mount points listed in /proc/mounts (and created), such as
  // "/mnt/nand4".
  std::vector<std::string> mounts;
  // ROOT/dev/i2c-2, the identity EEPROM's registers; empty: no EEPROM.
  std::string eeprom;
  // ROOT/dev/mem, the MDIO model; empty: no physical memory access.
  std::string mem = "phy_id=0x0000001c\nready=1\nfinish_after=0\n";
  // The boot environment written into both copies ("env1", "env2"):
  // entries "name=value" in order (bootenv::record_entry makes record entries);
  // empty: the default environment. env_erased: both copies left erased.
  std::vector<std::string> env;
  bool env_erased = false;
  // ROOT/etc/update/keys/: public key files, name (e.g. "release.pem") and
  // content; with any *.pem there the camera runs in signed mode.
  std::vector<std::pair<std::string, std::string>> keys;

  CameraSpec();
  // The partition of that name, or nullptr.
  PartitionSpec* part(const std::string& name);
  const PartitionSpec* part(const std::string& name) const;
  // Makes the environment partitions NOR flash (type 3, page size 1, no OOB).
  void use_nor_env();
};

// The kernel command line of a camera running `slot` (1 or 2; 0: neither).
std::string cmdline_for_slot(int slot);

// Builds the camera in `root` (created when missing). 0, or -1 with the
// reason in *error.
int build_camera(const std::string& root, const CameraSpec& config, std::string* error);

// Writes raw bytes into a built camera's partition `name` at `offset`,
// replacing what is there (not a flash write: bits can go from 0 to 1).
// 0, or -1 with the reason in *error.
int write_partition_bytes(const std::string& root, const CameraSpec& config,
                          const std::string& name, uint64_t offset, const std::string& bytes,
                          std::string* error);

}  // namespace upd

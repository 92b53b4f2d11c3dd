// Facts about the running system, read afresh through the given platform
// from the kernel's views on every call: the slot the kernel booted from
// ("/proc/cmdline") and the MTD character device of every named partition
// ("/proc/mtd").
#pragma once

#include <cstddef>

#include "env/fw_records.h"

namespace upd {

class Platform;

constexpr size_t kMtdDevPathSize = 32;

// One partition's device entry of the MTD device table.
struct mtd_dev {
  char dev[kMtdDevPathSize];   // "/dev/" and the kernel's device name, e.g. "/dev/mtd5"
  char name[kPartNameSize];    // the partition's name from part_names
};

// The running root filesystem slot: 1 ("ubi.mtd=fs1" on the kernel command
// line), 2 ("ubi.mtd=fs2"), or -1 when unknown or unreadable.
int get_active_slot(Platform& platform);

// Fills the caller's table of kPartCount entries, indexed like part_names.
// 0 when every partition was looked up (a partition that /proc/mtd does not
// list gets the path "/dev/"); -1 when a lookup pipe cannot be started, and
// the table must not be used.
int get_mtd_info(Platform& platform, mtd_dev* table);

}  // namespace upd

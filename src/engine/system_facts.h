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

// The running root filesystem slot: 1 when "ubi.mtd=fs1" stands anywhere on
// the kernel command line (looked for first: a line with both gives 1), 2
// for "ubi.mtd=fs2", or -1 when unknown or unreadable ("open /proc/cmdline"
// through the system error printer first, unless `quiet`). Every caller
// that needs the running slot asks here; the slot the boot strings name is
// bootargs_slot's (env/boot_slot.h), whose rule is the boot-string edit's.
int get_active_slot(Platform& platform, bool quiet = false);

// Fills the caller's table of kPartCount entries, indexed like part_names.
// 0 when every partition was looked up (a partition that /proc/mtd does not
// list gets the path "/dev/"); -1 when a lookup pipe cannot be started, and
// the table must not be used.
int get_mtd_info(Platform& platform, mtd_dev* table);

// The MTD character device ("/dev/mtdN", into `dev` of kMtdDevPathSize) of
// the partition that "/proc/mtd" lists under exactly the name `part_name`
// (the quoted last field of a line; the first such line counts), reading
// the table as a file: no command is run and nothing is printed. 0 found,
// 1 not listed, -1 (errno set) when the table cannot be read.
int find_mtd_dev(Platform& platform, const char* part_name, char* dev);

}  // namespace upd

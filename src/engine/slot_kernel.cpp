/*
 * Checks whether the start of a slot's kernel partition holds data. check_slot_kernel finds the
 * device for "ker<slot>" in /proc/mtd, opens it read-only and fetches its geometry. It then hands
 * off to read_start, which walks pages past bad blocks and answers present at the first page that
 * is not all 0xFF. Each failure gives unchecked, with a reason in *why, and the descriptor is
 * closed on every path after the open.
 */
#include "engine/slot_kernel.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/nand_flash.h"
#include "engine/system_facts.h"
#include "platform/platform.h"

namespace upd {
namespace {

std::string failed(const std::string& what, int error) {
  return what + " failed: " + std::strerror(error);
}

bool erased(const std::vector<unsigned char>& page) {
  for (const unsigned char b : page) {
    if (b != 0xFF) return false;
  }
  return true;
}

// The first pages of the open partition `dev`.
SlotKernel read_start(Platform& p, int fd, const MtdInfo& info, const char* dev,
                      std::string* why) {
  std::vector<unsigned char> page(info.writesize);
  NandCursor cursor;
  int pages = 0;
  // Stops after kKernelCheckPages pages or at the partition end. For example, if the first page is
  // erased and the second holds data, the result is present after two reads.
  for (; pages < kKernelCheckPages && cursor.offset < info.size; ++pages) {
    if (nand_skip_bad_blocks(p, fd, info, &cursor, /*report=*/false) < 0) {
      *why = failed(std::string("the bad-block query of ") + dev, errno);
      return SlotKernel::unchecked;
    }
    // Skipping bad blocks can move the cursor past the end, where there is no page to read.
    if (cursor.offset >= info.size) break;
    const ssize_t got = p.pread(fd, page.data(), page.size(), cursor.offset);
    if (got != static_cast<ssize_t>(page.size())) {
      char at[64];
      std::snprintf(at, sizeof at, "reading %s at 0x%x", dev, static_cast<unsigned>(cursor.offset));
      *why = got < 0 ? failed(at, errno) : std::string(at) + " came short";
      return SlotKernel::unchecked;
    }
    if (!erased(page)) return SlotKernel::present;
    cursor.offset += info.writesize;
  }
  // pages stays 0 only when every block from the start onward was skipped as bad.
  if (pages == 0) {
    *why = std::string(dev) + " has no good erase block";
    return SlotKernel::unchecked;
  }
  return SlotKernel::erased;
}

}  // namespace

SlotKernel check_slot_kernel(Platform& p, int slot, std::string* why) {
  char part[8];
  std::snprintf(part, sizeof part, "ker%d", slot);
  char dev[kMtdDevPathSize] = {};
  const int found = find_mtd_dev(p, part, dev);
  if (found != 0) {
    *why = found < 0 ? failed("reading /proc/mtd", errno)
                     : std::string("/proc/mtd lists no partition ") + part;
    return SlotKernel::unchecked;
  }
  const int fd = p.open(dev, O_RDONLY);
  if (fd < 0) {
    *why = failed(std::string("opening ") + dev, errno);
    return SlotKernel::unchecked;
  }
  MtdInfo info;
  SlotKernel state = SlotKernel::unchecked;
  if (p.mtd_get_info(fd, &info) < 0) {
    *why = failed(std::string("the geometry request of ") + dev, errno);
  } else if (info.erasesize == 0 || !nand_geometry_accepted(info.writesize, info.oobsize)) {
    *why = std::string(dev) + " is no NAND flash of a known geometry";
  } else {
    // read_start's bad-block walk steps by this grouped erase size, not the device's own.
    info.erasesize *= kNandBlockGrouping;
    state = read_start(p, fd, info, dev, why);
  }
  p.close(fd);
  return state;
}

}  // namespace upd

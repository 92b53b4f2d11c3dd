/*
 * Reads facts about the running system through the Platform: the boot slot from the kernel command
 * line, and partition devices from /proc/mtd. get_mtd_info runs one grep pipe for each name in
 * part_names and keeps the device name that stands before the colon. find_mtd_dev reads the table
 * itself and matches the quoted name exactly. No state is kept between calls.
 */
#include "engine/system_facts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/report.h"
#include "platform/platform.h"

namespace upd {
namespace {

// More of "/proc/mtd" than this is not read (a table of 11 partitions is
// under 500 bytes).
constexpr size_t kMtdTableLimit = 64 * 1024;

}  // namespace

int get_active_slot(Platform& p, bool quiet) {
  const int fd = p.open("/proc/cmdline", O_RDONLY);
  if (fd < 0) {
    if (!quiet) print_sys_error("open /proc/cmdline");
    return -1;
  }
  // The read stops one byte short of the buffer, so the zeroed last byte always ends the text for
  // strstr; bytes past 1023 are never seen.
  char cmdline[1024] = {};
  // A failed or empty read leaves an empty text.
  (void)p.read(fd, cmdline, sizeof(cmdline) - 1);
  p.close(fd);
  if (std::strstr(cmdline, "ubi.mtd=fs1") != nullptr) return 1;
  if (std::strstr(cmdline, "ubi.mtd=fs2") != nullptr) return 2;
  return -1;
}

int get_mtd_info(Platform& p, mtd_dev* table) {
  std::memset(table, 0, sizeof(mtd_dev) * kPartCount);
  for (int i = 0; i < kPartCount; ++i) {
    const char* name = part_names[i];
    std::snprintf(table[i].name, sizeof(table[i].name), "%.31s", name);

    char command[128];
    std::snprintf(command, sizeof(command), "cat %s | grep %s \n", "/proc/mtd", name);
    char device[kMtdDevPathSize] = {};
    const int status = p.read_command_output(command, [&](const char* line) {
      // grep matches substrings, so an "oldfs1" line passes for "fs1"; the first line that
      // contains the name is the one taken.
      if (std::strstr(line, name) == nullptr) return true;
      // "mtd5: 00800000 00020000 \"fs1\"": the device name ends at the colon.
      size_t len = std::strcspn(line, ":\n");
      if (len >= sizeof(device)) len = sizeof(device) - 1;
      std::memcpy(device, line, len);
      device[len] = '\0';
      return false;
    });
    if (status == -1) {
      print_sys_error("popen /proc/mtd");
      return -1;
    }
    // Five bytes of "/dev/", 26 of name and the terminator fill exactly 32; if no line matched,
    // the device is just "/dev/".
    std::snprintf(table[i].dev, sizeof(table[i].dev), "/dev/%.26s", device);
  }
  return 0;
}

int find_mtd_dev(Platform& p, const char* part_name, char* dev) {
  const int fd = p.open("/proc/mtd", O_RDONLY);
  if (fd < 0) return -1;
  std::string table;
  char chunk[1024];
  for (;;) {
    const ssize_t n = p.read(fd, chunk, sizeof chunk);
    if (n < 0) {
      const int e = errno;
      p.close(fd);
      errno = e;
      return -1;
    }
    // The limit is tested before appending, so at most one chunk past 64 KiB is kept, and later
    // lines are never seen.
    if (n == 0 || table.size() > kMtdTableLimit) break;
    table.append(chunk, static_cast<size_t>(n));
  }
  p.close(fd);
  for (size_t at = 0; at < table.size();) {
    size_t end = table.find('\n', at);
    if (end == std::string::npos) end = table.size();
    const std::string line = table.substr(at, end - at);
    at = end + 1;
    // "mtd5: 00800000 00020000 \"fs1\"": the device name ends at the colon,
    // the partition's name stands in quotes.
    const size_t colon = line.find(':');
    const size_t open_quote = line.find('"');
    // A colon at 27 or later means a device name over 26 characters, which cannot fit after
    // "/dev/"; such a line is skipped, not cut.
    if (colon == std::string::npos || colon + 6 > kMtdDevPathSize || open_quote == std::string::npos)
      continue;
    const size_t close_quote = line.find('"', open_quote + 1);
    if (close_quote == std::string::npos ||
        line.compare(open_quote + 1, close_quote - open_quote - 1, part_name) != 0)
      continue;
    std::snprintf(dev, kMtdDevPathSize, "/dev/%.*s", static_cast<int>(colon), line.c_str());
    return 0;
  }
  return 1;
}

}  // namespace upd

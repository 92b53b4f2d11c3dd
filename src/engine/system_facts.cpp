#include "engine/system_facts.h"

#include <cstdio>
#include <cstring>

#include "common/report.h"
#include "platform/platform.h"

namespace upd {

int get_active_slot(Platform& p) {
  const int fd = p.open("/proc/cmdline", O_RDONLY);
  if (fd < 0) {
    print_sys_error("open /proc/cmdline");
    return -1;
  }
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
    std::snprintf(table[i].dev, sizeof(table[i].dev), "/dev/%.26s", device);
  }
  return 0;
}

}  // namespace upd

// The virtual camera: the boot loader behind the reboot command.
#include "platform/sim/sim_platform.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/sim/boot_loader_env.h"
#include "platform/sim/sim_files.h"
#include "platform/sim/sim_state.h"

namespace upd {

// The camera boots the way its boot loader would: the environment comes
// from /dev/mtd1 and /dev/mtd2 (the valid, newer copy; the default
// environment when neither is valid), and /proc/cmdline becomes its
// "bootargs" followed by a line end. Nothing else changes; the program that
// asked for the reboot goes on running.
int SimPlatform::reboot_camera() {
  bootenv::Copy copies[2];
  uint8_t types[2] = {};
  for (int i = 0; i < 2; ++i) {
    const std::string host = host_path(i == 0 ? "/dev/mtd1" : "/dev/mtd2");
    std::string bytes;
    MtdGeometry geo;
    if (!read_whole(host, &bytes) || !load_mtd_geometry(host, &geo)) {
      std::fprintf(stderr, "reboot: no boot environment device\n");
      return 1;
    }
    copies[i] = bootenv::read_copy(bytes);
    types[i] = geo.info.type;
  }
  const int chosen = bootenv::choose(copies[0], types[0], copies[1], types[1]);
  if (chosen == -2) {
    std::fprintf(stderr, "reboot: unsupported boot environment flash\n");
    return 1;
  }
  // The built-in environment (neither copy valid) has no "bootargs".
  const std::string bootargs =
      bootenv::value_of(bootenv::booted_entries(copies[0], copies[1], chosen), "bootargs")
          .value_or("");
  if (!write_whole(host_path("/proc/cmdline"), bootargs + "\n")) {
    std::fprintf(stderr, "reboot: cannot write /proc/cmdline\n");
    return 1;
  }
  return 0;
}

}  // namespace upd

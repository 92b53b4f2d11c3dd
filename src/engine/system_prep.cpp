#include "engine/system_prep.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/upfw_log.h"
#include "platform/platform.h"

namespace upd {
namespace {

constexpr const char* kUbiDetach = "ubidetach -d 1 /dev/ubi_ctrl";

bool is_ai_mount(const std::string& dir) {
  return dir.find("nand4") != std::string::npos || dir.find("nand5") != std::string::npos;
}

// Unmounts both AI mount points that exist; the results are not looked at.
void unmount_ai_points(Platform& p) {
  if (p.exists("/mnt/nand4") == 0) p.umount("/mnt/nand4");
  if (p.exists("/mnt/nand5") == 0) p.umount("/mnt/nand5");
}

}  // namespace

int kill_app_process(Platform& p);

int clean_memory(Platform& p) {
  if (p.run_command("echo 3 > /proc/sys/vm/drop_caches") != 0) {
    std::fputs("clean memory error!\n", stderr);
    return -1;
  }
  p.run_command("sync");
  return 0;
}

int umount_ai_part(Platform& p) {
  int matches = 0;
  bool found = true;
  while (found) {
    std::vector<std::string> dirs;
    if (p.read_mount_dirs("/proc/mounts", &dirs) != 0) {
      std::fputs("Open /proc/mounts failed.", stderr);
      return kUmountAiFailed;
    }
    found = false;
    for (const std::string& dir : dirs) {
      std::printf("====== mnt_dir:[%s] ======= \n", dir.c_str());
      if (!is_ai_mount(dir)) continue;
      // Both AI mount points, whichever entry matched.
      unmount_ai_points(p);
      found = true;
      if (++matches > kUmountAiMatchLimit) {
        upfw_log_write(p, 255, "Umount ai part more than 30.");
        kill_app_process(p);
        std::fputs("Umount ai partition more than 30.", stderr);
        return kUmountAiFailed;
      }
      p.sleep_us(kPrepSleepUs);
    }
  }
  p.run_command(kUbiDetach);
  return 0;
}

// Declared for tests in tests/support/system_prep_steps.h.
int kill_app_process(Platform& p) {
  p.run_command("lsof | grep nand > /mnt/nand/lsof.txt");
  static const char* const kApps[] = {"anprd_tw", "anprd_can", "anprd_chn", "visaged", "mediasrvd"};
  char command[256];
  std::snprintf(command, sizeof(command), "killall -9 %s;", "anprd");
  p.run_command(command);
  for (const char* app : kApps) {
    std::snprintf(command, sizeof(command), "killall -9 %s", app);
    p.run_command(command);
  }
  p.sleep_us(kPrepSleepUs);
  // With the holders gone the file systems can come off now; UBI device 1
  // cannot be detached while they are mounted.
  unmount_ai_points(p);
  p.run_command(kUbiDetach);
  return 0;
}

}  // namespace upd

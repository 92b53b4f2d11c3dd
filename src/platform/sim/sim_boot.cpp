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

namespace {

// Boots followed within one reboot: a camera whose every boot is reset by
// the watchdog is left without a running system after these.
constexpr int kMaxBoots = 32;

// The two environment devices as the boot loader finds them.
struct EnvDevices {
  std::string host[2];
  std::string bytes[2];
  bootenv::Copy copies[2];
  uint8_t types[2] = {};
  int chosen = -1;
};

// The boot loader's save of `entries`: the copy that is not the current one
// receives them with the next counter (NAND) or as the live copy, the
// current one then marked stale (NOR). False when they cannot be laid out.
bool save_environment(EnvDevices& d, const std::vector<std::string>& entries) {
  if (d.chosen < 0) return false;
  const int other = 1 - d.chosen;
  const bool nor = d.types[0] == bootenv::kNor;
  const uint8_t flag =
      nor ? 1 : static_cast<uint8_t>(d.copies[d.chosen].flag + 1);
  const std::optional<std::string> image = bootenv::make_copy(entries, flag);
  if (!image) return false;
  d.bytes[other].resize(std::max(d.bytes[other].size(), image->size()), '\xFF');
  d.bytes[other].replace(0, image->size(), *image);
  if (!write_whole(d.host[other], d.bytes[other])) return false;
  if (!nor) return true;
  d.bytes[d.chosen][bootenv::kFlagAt] = '\0';
  return write_whole(d.host[d.chosen], d.bytes[d.chosen]);
}

}  // namespace

// The camera boots the way its boot loader would: the environment comes
// from /dev/mtd1 and /dev/mtd2 (the valid, newer copy; the default
// environment when neither is valid); with a trial pending the boot is
// counted and saved, and past the limit the alternative command runs; the
// command's "bootargs" become /proc/cmdline. A slot that a "boot" fault rule
// makes fail is reset by the watchdog and the boot loader starts again.
// Each boot is a line of ROOT/sim/boot.log. The program that asked for the
// reboot goes on running.
int SimPlatform::reboot_camera() {
  for (int boot = 1; boot <= kMaxBoots; ++boot) {
    EnvDevices d;
    for (int i = 0; i < 2; ++i) {
      d.host[i] = host_path(i == 0 ? "/dev/mtd1" : "/dev/mtd2");
      MtdGeometry geo;
      if (!read_whole(d.host[i], &d.bytes[i]) || !load_mtd_geometry(d.host[i], &geo)) {
        std::fprintf(stderr, "reboot: no boot environment device\n");
        return 1;
      }
      d.copies[i] = bootenv::read_copy(d.bytes[i]);
      d.types[i] = geo.info.type;
    }
    d.chosen = bootenv::choose(d.copies[0], d.types[0], d.copies[1], d.types[1]);
    if (d.chosen == -2) {
      std::fprintf(stderr, "reboot: unsupported boot environment flash\n");
      return 1;
    }
    const bootenv::BootRun run =
        bootenv::boot_once(bootenv::booted_entries(d.copies[0], d.copies[1], d.chosen));
    if (run.counted && !save_environment(d, run.saved)) {
      std::fprintf(stderr, "reboot: the boot count cannot be saved\n");
      return 1;
    }
    const int slot = bootenv::booted_slot(run.bootargs);
    const bool reset = match_fault(s_->faults, "boot", std::to_string(slot)) != nullptr;
    std::string line = "boot " + std::to_string(boot) + ": " +
                       (run.alternative ? "altbootcmd" : "bootcmd") + ", slot " +
                       std::to_string(slot);
    if (run.counted) line += ", bootcount " + bootenv::value_of(run.saved, "bootcount").value_or("");
    append_log("boot.log", line + (reset ? ", watchdog reset" : ", up"));
    if (reset) continue;
    // The built-in environment (neither copy valid) has no "bootargs".
    if (!write_whole(host_path("/proc/cmdline"), run.bootargs + "\n")) {
      std::fprintf(stderr, "reboot: cannot write /proc/cmdline\n");
      return 1;
    }
    return 0;
  }
  append_log("boot.log", "no system came up");
  write_whole(host_path("/proc/cmdline"), "\n");
  return 0;
}

}  // namespace upd

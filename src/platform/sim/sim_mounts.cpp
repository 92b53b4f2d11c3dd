// The virtual camera: the mount table and umount.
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

#include "platform/sim/sim_files.h"
#include "platform/sim/sim_state.h"

namespace upd {

namespace {

using sim::split_words;

// The second field of a /proc/mounts line, with the kernel's octal escapes
// (\040 for a blank, ...) decoded as getmntent does.
std::string mount_dir_of(const std::string& line) {
  // A line with fewer than two fields yields an empty string, which read_mount_dirs skips and
  // umount never matches.
  const auto words = split_words(line);
  if (words.size() < 2) return "";
  const std::string& f = words[1];
  std::string dir;
  for (size_t i = 0; i < f.size(); ++i) {
    // An escape needs a backslash and three octal digits, the first 0 to 3, so \040 becomes 4*8 =
    // 32, a blank; anything else is copied unchanged.
    if (f[i] == '\\' && i + 3 < f.size() + 0 && f[i + 1] >= '0' && f[i + 1] <= '3' &&
        f[i + 2] >= '0' && f[i + 2] <= '7' && f[i + 3] >= '0' && f[i + 3] <= '7') {
      dir += static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0'));
      i += 3;
    } else {
      dir += f[i];
    }
  }
  return dir;
}

}  // namespace

// Fault rules match the camera form of the table path (normalized when absolute), while the file
// itself is read through host_path. Decoded directories are appended in table order, and dirs is
// not cleared first.
int SimPlatform::read_mount_dirs(const char* table, std::vector<std::string>* dirs) {
  const std::string cam = table[0] == '/' ? normalize_camera_path(table) : std::string(table);
  if (FaultRule* r = match_fault(s_->faults, "mounts", cam)) return fail(r, EIO);
  std::string text;
  if (!read_whole(host_path(table), &text)) return -1;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string dir = mount_dir_of(line);
    if (!dir.empty()) dirs->push_back(std::move(dir));
  }
  return 0;
}

int SimPlatform::umount(const char* dir) {
  // The directory is compared in its normalized camera form against the decoded mount directories.
  const std::string cam = dir[0] == '/' ? normalize_camera_path(dir) : std::string(dir);
  if (FaultRule* r = match_fault(s_->faults, "umount", cam)) return fail(r, EBUSY);
  const std::string table = s_->root + "/proc/mounts";
  std::string text;
  read_whole(table, &text);
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  // last ends at the final matching line, so a directory mounted twice loses only its later entry.
  long last = -1;
  while (std::getline(in, line)) {
    if (mount_dir_of(line) == cam) last = static_cast<long>(lines.size());
    lines.push_back(line);
  }
  if (last < 0) {
    struct stat st;
    // Mirrors umount(2): ENOENT when the directory does not exist, EINVAL when it exists but is
    // not mounted.
    errno = ::stat(host_path(dir).c_str(), &st) != 0 ? ENOENT : EINVAL;
    return -1;
  }
  // The most recent mount on the directory goes.
  lines.erase(lines.begin() + last);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  // The table is rewritten whole, with each remaining line ending in a newline.
  if (!write_whole(table, out)) return -1;
  return 0;
}

}  // namespace upd

/*
 * Builds a virtual camera as a directory tree from a CameraSpec. build_camera validates the spec
 * and creates the fixed directories. It then writes each partition as an all-0xFF file dev/mtdN
 * with a .info file beside it, followed by the proc views, the optional EEPROM and memory model,
 * and the key files. Only after every device exists does it place partition data and then the boot
 * environment through write_partition_bytes, which opens devices without creating them and finds
 * them by their position in config.parts. Errors go through fail, which fills *error when given;
 * int functions pair it with the comma operator to return -1.
 */
#include "platform/sim/camera_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/sim/boot_loader_env.h"
#include "platform/sim/sim_files.h"

namespace upd {
namespace {

constexpr uint32_t kKiB = 1024;
constexpr uint32_t kMiB = 1024 * kKiB;

bool fail(std::string* error, const std::string& what) {
  if (error != nullptr) *error = what;
  return false;
}

bool write_text(const std::string& path, const std::string& text, std::string* error) {
  if (write_whole(path, text)) return true;
  return fail(error, path + ": " + std::strerror(errno));
}

// A partition with bad blocks 3 and 7 gets the line "bad=3,7" after the four fixed fields; with no
// bad blocks that line is left out.
std::string info_text(const PartitionSpec& p) {
  std::string t = "type=" + std::to_string(p.type) + "\nerasesize=" + std::to_string(p.erasesize) +
                  "\nwritesize=" + std::to_string(p.writesize) +
                  "\noobsize=" + std::to_string(p.oobsize) + "\n";
  if (!p.bad.empty()) {
    t += "bad=";
    for (size_t i = 0; i < p.bad.size(); ++i) {
      if (i != 0) t += ',';
      t += std::to_string(p.bad[i]);
    }
    t += "\n";
  }
  return t;
}

bool check_spec(const CameraSpec& config, std::string* error) {
  if (config.slot < 0 || config.slot > 2) return fail(error, "slot must be 1, 2 or 0");
  for (const auto& p : config.parts) {
    // Zero sizes are rejected first, so the modulo here and the block counts below never divide by
    // zero.
    if (p.erasesize == 0 || p.size == 0 || p.size % p.erasesize != 0) {
      return fail(error, p.name + ": size must be a non-zero multiple of the erase block size");
    }
    if (!p.data.empty() && p.data.size() > p.erasesize) {
      return fail(error, p.name + ": data must fit one erase block");
    }
    for (uint32_t b : p.bad) {
      // Indices count erase blocks: a 1 MiB partition with 512 KiB blocks has blocks 0 and 1, so 2
      // is refused.
      if (b >= p.size / p.erasesize) return fail(error, p.name + ": bad block past the end");
    }
  }
  for (const auto& m : config.mounts) {
    // Mount points are appended directly to root below, so each must begin with '/'.
    if (m.empty() || m[0] != '/') return fail(error, "mount point must be absolute: " + m);
  }
  return true;
}

bool write_device(const std::string& path, uint32_t size, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(error, path + ": " + std::strerror(errno));
  // Writing 0xFF in 256 KiB chunks makes the file read as erased flash; a 1 MiB partition takes
  // four writes.
  const std::string ones(256 * kKiB, '\xff');
  bool ok = true;
  for (uint32_t done = 0; ok && done < size;) {
    const size_t n = std::min<size_t>(ones.size(), size - done);
    // A short or failed write ends the loop, and the descriptor is still closed before the failure
    // is reported.
    ok = ::write(fd, ones.data(), n) == static_cast<ssize_t>(n);
    done += static_cast<uint32_t>(n);
  }
  ::close(fd);
  return ok || fail(error, path + ": write failed");
}

// Puts each partition's data at the start of its first good erase block
// (none when every block is bad).
int install_partition_data(const std::string& root, const CameraSpec& config,
                           std::string* error) {
  for (const PartitionSpec& p : config.parts) {
    if (p.data.empty()) continue;
    uint32_t block = 0;
    // Leading bad blocks are skipped: with bad {0, 1} and four blocks, data goes to block 2 at
    // offset 2 × erasesize.
    while (block < p.size / p.erasesize &&
           std::find(p.bad.begin(), p.bad.end(), block) != p.bad.end())
      ++block;
    if (block == p.size / p.erasesize) continue;
    // write_partition_bytes returns 0 on success, so any non-zero result stops here with *error
    // already set.
    if (write_partition_bytes(root, config, p.name, uint64_t{block} * p.erasesize, p.data, error))
      return -1;
  }
  return 0;
}

// Puts the boot environment into "env1" and "env2" of a freshly built
// camera, the same image in both: env1 flagged 1 (active, newer), env2
// flagged 0. build_camera calls it last.
int install_boot_environment(const std::string& root, const CameraSpec& config,
                             std::string* error) {
  // An erased request, or a layout lacking either env partition, leaves those devices as
  // write_device made them and is not an error.
  if (config.env_erased || config.part("env1") == nullptr || config.part("env2") == nullptr) return 0;
  // env1 is the copy a boot takes: counter 1 against 0 on NAND, live (1)
  // against stale (0) on NOR.
  const std::vector<std::string>& entries =
      config.env.empty() ? bootenv::builtin_entries() : config.env;
  // An empty config.env means the built-in entries, the same list booted_entries falls back to.
  // make_copy's checks do not depend on the flag, so both copies fail or succeed together.
  const std::optional<std::string> newer = bootenv::make_copy(entries, 1);
  const std::optional<std::string> older = bootenv::make_copy(entries, 0);
  if (!newer || !older) {
    return fail(error, "boot environment: an entry is not name=value or they do not fit"), -1;
  }
  // Each copy is kCopyBytes long, so it fits the default 1 MiB env partitions; a smaller partition
  // makes write_partition_bytes report that the bytes run past the end.
  if (write_partition_bytes(root, config, "env1", 0, *newer, error) != 0) return -1;
  return write_partition_bytes(root, config, "env2", 0, *older, error);
}

}  // namespace

CameraSpec::CameraSpec() {
  const struct {
    const char* name;
    uint32_t size;
  } layout[] = {{"uboot", 1 * kMiB}, {"env1", 1 * kMiB}, {"env2", 1 * kMiB}, {"ker1", 4 * kMiB},
                {"ker2", 4 * kMiB},  {"fs1", 8 * kMiB},  {"fs2", 8 * kMiB},  {"cfg", 1 * kMiB},
                {"oem", 1 * kMiB},   {"rsd", 1 * kMiB},  {"ai", 1 * kMiB}};
  // Every size is a multiple of the default 512 KiB erase size, so the default spec passes
  // check_spec.
  for (const auto& l : layout) {
    PartitionSpec p;
    p.name = l.name;
    p.size = l.size;
    // In the default spec only the two kernel partitions carry data.
    if (p.name == "ker1" || p.name == "ker2") p.data = kernel_stand_in(p.name == "ker1" ? 1 : 2);
    parts.push_back(p);
  }
}

std::string kernel_stand_in(int slot) {
  return std::string("\x27\x05\x19\x56", 4) + "virtual camera kernel, slot " + std::to_string(slot);
}

PartitionSpec* CameraSpec::part(const std::string& name) {
  for (auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

const PartitionSpec* CameraSpec::part(const std::string& name) const {
  return const_cast<CameraSpec*>(this)->part(name);
}

void CameraSpec::use_nor_env() {
  for (const char* name : {"env1", "env2"}) {
    if (PartitionSpec* p = part(name)) {
      p->type = kMtdNorFlash;
      p->writesize = 1;
      p->oobsize = 0;
    }
  }
}

std::string cmdline_for_slot(int slot) {
  // Any slot other than 1 or 2 leaves out the ubi.mtd word, which booted_slot then reads as -1.
  std::string ubi = slot == 1 ? "ubi.mtd=fs1 " : slot == 2 ? "ubi.mtd=fs2 " : "";
  return "mem=256M console=ttyAMA0,115200 " + ubi +
         "root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc\n";
}

int build_camera(const std::string& root, const CameraSpec& config, std::string* error) {
  if (!check_spec(config, error)) return -1;
  std::error_code ec;
  for (const char* d : {"dev/shm", "proc", "tmp", "sim", "mnt/nand", "mnt/nand3"}) {
    std::filesystem::create_directories(root + "/" + d, ec);
    if (ec) return fail(error, root + "/" + d + ": " + ec.message()), -1;
  }
  char line[160];
  std::string proc_mtd = "dev:    size   erasesize  name\n";
  for (size_t i = 0; i < config.parts.size(); ++i) {
    const PartitionSpec& p = config.parts[i];
    // Device numbers follow the order of config.parts, the same index write_partition_bytes looks
    // up later.
    const std::string dev = root + "/dev/mtd" + std::to_string(i);
    if (!write_device(dev, p.size, error) || !write_text(dev + ".info", info_text(p), error)) {
      return -1;
    }
    std::snprintf(line, sizeof line, "mtd%zu: %08x %08x \"%.64s\"\n", i, p.size, p.erasesize,
                  p.name.c_str());
    proc_mtd += line;
  }
  std::string mounts =
      "ubi0:rootfs / ubifs rw,relatime 0 0\n"
      "proc /proc proc rw,relatime 0 0\n"
      "tmpfs /dev/shm tmpfs rw,relatime 0 0\n";
  for (size_t i = 0; i < config.mounts.size(); ++i) {
    const std::string dir = normalize_camera_path(config.mounts[i]);
    std::filesystem::create_directories(root + dir, ec);
    if (ec) return fail(error, root + dir + ": " + ec.message()), -1;
    mounts += "ubi1_" + std::to_string(i) + " " + dir + " ubifs rw,relatime 0 0\n";
  }
  if (!write_text(root + "/proc/mtd", proc_mtd, error) ||
      !write_text(root + "/proc/cmdline", cmdline_for_slot(config.slot), error) ||
      !write_text(root + "/proc/mounts", mounts, error)) {
    return -1;
  }
  if (!config.eeprom.empty() && !write_text(root + "/dev/i2c-2", config.eeprom, error)) return -1;
  if (!config.mem.empty() && !write_text(root + "/dev/mem", config.mem, error)) return -1;
  for (const auto& [name, text] : config.keys) {
    // Empty names and names containing '/' are refused, so each key file lands directly in
    // etc/update/keys.
    if (name.empty() || name.find('/') != std::string::npos)
      return fail(error, "bad key file name: " + name), -1;
    const std::string dir = root + "/etc/update/keys";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(error, dir + ": " + ec.message()), -1;
    if (!write_text(dir + "/" + name, text, error)) return -1;
  }
  // This runs after every device file exists, because write_partition_bytes opens without O_CREAT.
  if (install_partition_data(root, config, error) != 0) return -1;
  // The environment comes last, so it overwrites any data placed at the start of env1 or env2.
  return install_boot_environment(root, config, error);
}

int write_partition_bytes(const std::string& root, const CameraSpec& config,
                          const std::string& name, uint64_t offset, const std::string& bytes,
                          std::string* error) {
  size_t index = 0;
  while (index < config.parts.size() && config.parts[index].name != name) ++index;
  // The first partition with that name is used, and its position gives the mtd number.
  if (index == config.parts.size()) return fail(error, "no partition " + name), -1;
  // A write that ends exactly at the partition's end is allowed.
  if (offset + bytes.size() > config.parts[index].size) {
    return fail(error, name + ": bytes run past the end"), -1;
  }
  const std::string dev = root + "/dev/mtd" + std::to_string(index);
  const int fd = ::open(dev.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail(error, dev + ": " + std::strerror(errno)), -1;
  // pwrite at the offset leaves the rest of the device file as it was, and a short write counts as
  // a failure.
  const bool ok = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                  static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok ? 0 : (fail(error, dev + ": write failed"), -1);
}

}  // namespace upd

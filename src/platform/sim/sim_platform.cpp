// The virtual camera. Its directory layout, the fault rules and the model of
// the MDIO controller are described in docs/virtual-camera.md.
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
#include <map>
#include <set>
#include <sstream>

#include "platform/sim/boot_loader_env.h"
#include "platform/sim/sim_files.h"

namespace upd {
namespace {

constexpr uint64_t kMdioPage = 0x10011000;
constexpr uint32_t kMdioControl = 0x100;
constexpr uint32_t kMdioData = 0x104;
constexpr uint32_t kMdioReady = 1u << 15;

bool is_device(const std::string& path, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (path.size() <= n || path.compare(0, n, prefix) != 0) return false;
  return std::all_of(path.begin() + static_cast<long>(n), path.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::string trim_command(const char* command) {
  std::string s = command;
  while (!s.empty() && std::strchr(" \t\r\n", s.back()) != nullptr) s.pop_back();
  return s;
}

std::vector<std::string> split_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
  return buf;
}

// The second field of a /proc/mounts line, with the kernel's octal escapes
// (\040 for a blank, ...) decoded as getmntent does.
std::string mount_dir_of(const std::string& line) {
  const auto words = split_words(line);
  if (words.size() < 2) return "";
  const std::string& f = words[1];
  std::string dir;
  for (size_t i = 0; i < f.size(); ++i) {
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

struct SimPlatform::Handle {
  enum Kind { kFile, kMtd, kI2c, kMem } kind = kFile;
  std::string path;  // the camera path, as normalised
  int host_fd = -1;
  bool writable = false;
  MtdGeometry geo;   // kMtd
  uint64_t pos = 0;  // kMtd
};

struct Mapping {
  std::vector<uint32_t> page = std::vector<uint32_t>(Platform::kPageSize / 4, 0);
  MdioModel model;
  bool commanded = false;
  bool finished = false;
  uint64_t polls = 0;
};

struct SimPlatform::State {
  std::string root;
  std::map<int, Handle> handles;
  FaultPlan faults;
  uint64_t slept_us = 0;
  uint64_t clock_reads = 0;
  uint64_t flash_ops = 0;
  unsigned long i2c_slave = 0;
  std::vector<uint32_t> mdio_writes;
  std::map<void*, Mapping> maps;
};

SimPlatform::SimPlatform(std::string root) : s_(std::make_unique<State>()) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  s_->root = root;
  reload_faults();
}

SimPlatform::~SimPlatform() {
  for (auto& [fd, h] : s_->handles) ::close(h.host_fd);
}

const std::string& SimPlatform::root() const { return s_->root; }

std::string SimPlatform::host_path(const char* path) const {
  if (path == nullptr || path[0] != '/') return path == nullptr ? std::string() : path;
  const std::string cam = normalize_camera_path(path);
  return cam == "/" ? s_->root : s_->root + cam;
}

uint64_t SimPlatform::slept_us() const { return s_->slept_us; }
uint64_t SimPlatform::flash_ops() const { return s_->flash_ops; }
unsigned long SimPlatform::i2c_slave() const { return s_->i2c_slave; }
std::vector<uint32_t> SimPlatform::mdio_control_writes() const { return s_->mdio_writes; }

void SimPlatform::reload_faults() {
  std::string text;
  read_whole(s_->root + "/sim/faults", &text);
  s_->faults = parse_faults(text);
  s_->flash_ops = 0;
}

// ---- Helpers ---------------------------------------------------------------

SimPlatform::Handle* SimPlatform::handle(int fd) {
  auto it = s_->handles.find(fd);
  if (it == s_->handles.end()) {
    errno = EBADF;
    return nullptr;
  }
  return &it->second;
}

int SimPlatform::fail(const FaultRule* rule, int default_errno) {
  errno = rule != nullptr && rule->error != 0 ? rule->error : default_errno;
  return -1;
}

bool SimPlatform::flash_op_allowed() {
  ++s_->flash_ops;
  if (s_->faults.power_cut_after >= 0 &&
      s_->flash_ops > static_cast<uint64_t>(s_->faults.power_cut_after)) {
    errno = EIO;
    return false;
  }
  return true;
}

void SimPlatform::append_log(const char* file, const std::string& line) {
  // The camera's own bookkeeping: invisible to the program, errno included.
  const int saved_errno = errno;
  const std::string dir = s_->root + "/sim";
  ::mkdir(dir.c_str(), 0755);
  append_line(dir + "/" + file, line);
  errno = saved_errno;
}

// ---- Files -----------------------------------------------------------------

int SimPlatform::open(const char* path, int flags, unsigned mode) {
  const std::string cam = path[0] == '/' ? normalize_camera_path(path) : std::string(path);
  if (FaultRule* r = match_fault(s_->faults, "open", cam)) return fail(r, EIO);
  const std::string host = host_path(path);
  Handle h;
  h.path = cam;
  const int acc = flags & O_ACCMODE;
  h.writable = acc == O_WRONLY || acc == O_RDWR;
  if (is_device(cam, "/dev/mtd")) {
    h.kind = Handle::kMtd;
    // A device node: never created or truncated by open.
    h.host_fd = ::open(host.c_str(), (h.writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (h.host_fd < 0) return -1;
    if (!load_mtd_geometry(host, &h.geo)) {
      ::close(h.host_fd);
      errno = ENODEV;
      return -1;
    }
  } else if (is_device(cam, "/dev/i2c-") || cam == "/dev/mem") {
    h.kind = cam == "/dev/mem" ? Handle::kMem : Handle::kI2c;
    h.host_fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (h.host_fd < 0) return -1;
  } else {
    h.host_fd = ::open(host.c_str(), flags | O_CLOEXEC, mode);
    if (h.host_fd < 0) return -1;
  }
  const int fd = h.host_fd;
  s_->handles[fd] = std::move(h);
  return fd;
}

int SimPlatform::close(int fd) {
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  const std::string path = h->path;
  const int host_fd = h->host_fd;
  s_->handles.erase(fd);
  const int rc = ::close(host_fd);
  if (FaultRule* r = match_fault(s_->faults, "close", path)) return fail(r, EIO);
  return rc;
}

// Every data transfer: positional when offset >= 0, else at the handle's
// position.
ssize_t SimPlatform::transfer(int fd, const char* op, void* rbuf, const void* wbuf, size_t count,
                              int64_t offset) {
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  if (h->kind == Handle::kMtd) {
    const uint64_t at = offset >= 0 ? static_cast<uint64_t>(offset) : h->pos;
    const ssize_t n = mtd_transfer(*h, rbuf, wbuf, count, at, op);
    if (n > 0 && offset < 0) h->pos += static_cast<uint64_t>(n);
    return n;
  }
  FaultRule* r = match_fault(s_->faults, op, h->path);
  if (r != nullptr && r->short_len < 0) return fail(r, EIO);
  if (r != nullptr) count = std::min(count, static_cast<size_t>(r->short_len));
  if (offset >= 0) {
    return rbuf != nullptr ? ::pread(h->host_fd, rbuf, count, static_cast<off_t>(offset))
                           : ::pwrite(h->host_fd, wbuf, count, static_cast<off_t>(offset));
  }
  return rbuf != nullptr ? ::read(h->host_fd, rbuf, count) : ::write(h->host_fd, wbuf, count);
}

ssize_t SimPlatform::read(int fd, void* buf, size_t count) {
  return transfer(fd, "read", buf, nullptr, count, -1);
}

ssize_t SimPlatform::write(int fd, const void* buf, size_t count) {
  return transfer(fd, "write", nullptr, buf, count, -1);
}

ssize_t SimPlatform::pread(int fd, void* buf, size_t count, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  return transfer(fd, "pread", buf, nullptr, count, static_cast<int64_t>(offset));
}

ssize_t SimPlatform::pwrite(int fd, const void* buf, size_t count, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  return transfer(fd, "pwrite", nullptr, buf, count, static_cast<int64_t>(offset));
}

int64_t SimPlatform::seek(int fd, int64_t offset, int whence) {
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  if (FaultRule* r = match_fault(s_->faults, "seek", h->path)) return fail(r, EIO);
  if (h->kind != Handle::kMtd) return ::lseek(h->host_fd, static_cast<off_t>(offset), whence);
  // The MTD character driver: the position stays within 0..size.
  int64_t base = 0;
  if (whence == SEEK_CUR) {
    base = static_cast<int64_t>(h->pos);
  } else if (whence == SEEK_END) {
    base = static_cast<int64_t>(h->geo.info.size);
  } else if (whence != SEEK_SET) {
    errno = EINVAL;
    return -1;
  }
  const int64_t target = base + offset;
  if (target < 0 || target > static_cast<int64_t>(h->geo.info.size)) {
    errno = EINVAL;
    return -1;
  }
  h->pos = static_cast<uint64_t>(target);
  return target;
}

int SimPlatform::file_size(int fd, uint64_t* size) {
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  if (FaultRule* r = match_fault(s_->faults, "stat", h->path)) return fail(r, EIO);
  if (h->kind != Handle::kFile) {
    *size = 0;  // character devices report no size
    return 0;
  }
  struct stat st;
  if (::fstat(h->host_fd, &st) != 0) return -1;
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int SimPlatform::fchmod(int fd, unsigned mode) {
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  if (FaultRule* r = match_fault(s_->faults, "fchmod", h->path)) return fail(r, EIO);
  if (h->kind != Handle::kFile) return 0;
  return ::fchmod(h->host_fd, mode);
}

int SimPlatform::exists(const char* path) {
  const std::string cam = path[0] == '/' ? normalize_camera_path(path) : std::string(path);
  if (FaultRule* r = match_fault(s_->faults, "stat", cam)) return fail(r, ENOENT);
  struct stat st;
  return ::stat(host_path(path).c_str(), &st);
}

int SimPlatform::unlink(const char* path) {
  const std::string cam = path[0] == '/' ? normalize_camera_path(path) : std::string(path);
  if (FaultRule* r = match_fault(s_->faults, "unlink", cam)) return fail(r, EIO);
  return ::unlink(host_path(path).c_str());
}

void SimPlatform::sync_all() {}

// A real lock on the host file, so that two programs on one camera exclude
// each other as they would on the camera's device.
int SimPlatform::lock_exclusive(int fd) {
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  if (FaultRule* r = match_fault(s_->faults, "flock", h->path)) return fail(r, EWOULDBLOCK);
  return ::flock(h->host_fd, LOCK_EX | LOCK_NB);
}

// ---- MTD -------------------------------------------------------------------

// A read (rbuf) or write (wbuf) of flash through the MTD character driver.
ssize_t SimPlatform::mtd_transfer(Handle& h, void* rbuf, const void* wbuf, size_t count,
                                  uint64_t offset, const char* op) {
  const bool writing = wbuf != nullptr;
  if (writing && !h.writable) {
    errno = EBADF;
    return -1;
  }
  FaultRule* r = match_fault(s_->faults, op, h.path);
  if (r != nullptr && r->short_len < 0) return fail(r, EIO);
  const MtdInfo& info = h.geo.info;
  if (writing && offset >= info.size) {
    errno = ENOSPC;
    return -1;
  }
  if (offset >= info.size) return 0;
  count = static_cast<size_t>(std::min<uint64_t>(count, info.size - offset));
  if (count == 0) return 0;
  // A short transfer: the driver moved fewer bytes than a valid request asked.
  const size_t moved = r != nullptr ? std::min(count, static_cast<size_t>(r->short_len)) : count;
  if (!writing) return ::pread(h.host_fd, rbuf, moved, static_cast<off_t>(offset));

  if (info.type == kMtdNandFlash && info.writesize != 0 &&
      (offset % info.writesize != 0 || count % info.writesize != 0)) {
    errno = EINVAL;
    return -1;
  }
  for (uint64_t b = offset / info.erasesize; b <= (offset + count - 1) / info.erasesize; ++b) {
    if (h.geo.bad.count(static_cast<uint32_t>(b)) != 0) {
      errno = EIO;
      return -1;
    }
  }
  if (!flash_op_allowed()) return -1;
  count = moved;
  if (count == 0) return 0;
  std::vector<uint8_t> cell(count);
  if (::pread(h.host_fd, cell.data(), count, static_cast<off_t>(offset)) !=
      static_cast<ssize_t>(count)) {
    errno = EIO;
    return -1;
  }
  const auto* data = static_cast<const uint8_t*>(wbuf);
  for (size_t i = 0; i < count; ++i) cell[i] &= data[i];  // flash only clears bits
  if (::pwrite(h.host_fd, cell.data(), count, static_cast<off_t>(offset)) !=
      static_cast<ssize_t>(count)) {
    errno = EIO;
    return -1;
  }
  append_log("flash_ops.log", "write " + h.path + " " + hex(offset) + " " + hex(count));
  return static_cast<ssize_t>(count);
}

int SimPlatform::mtd_get_info(int fd, MtdInfo* info) {
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  if (h->kind != Handle::kMtd) {
    errno = ENOTTY;
    return -1;
  }
  if (FaultRule* r = match_fault(s_->faults, "getinfo", h->path)) return fail(r, EIO);
  *info = h->geo.info;
  return 0;
}

int SimPlatform::mtd_get_bad_block(int fd, uint64_t offset) {
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  if (h->kind != Handle::kMtd) {
    errno = ENOTTY;
    return -1;
  }
  if (FaultRule* r = match_fault(s_->faults, "badblock", h->path)) return fail(r, EIO);
  if (h->geo.info.type != kMtdNandFlash) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (offset >= h->geo.info.size) {
    errno = EINVAL;
    return -1;
  }
  return h->geo.bad.count(static_cast<uint32_t>(offset / h->geo.info.erasesize)) != 0 ? 1 : 0;
}

int SimPlatform::mtd_unlock(int fd, const EraseRange& range) {
  (void)range;
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  if (FaultRule* r = match_fault(s_->faults, "unlock", h->path)) return fail(r, EIO);
  return 0;
}

int SimPlatform::mtd_lock(int fd, const EraseRange& range) {
  (void)range;
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  if (FaultRule* r = match_fault(s_->faults, "lock", h->path)) return fail(r, EIO);
  return 0;
}

int SimPlatform::mtd_erase(int fd, const EraseRange& range) {
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  if (h->kind != Handle::kMtd) {
    errno = ENOTTY;
    return -1;
  }
  if (!h->writable) {
    errno = EBADF;
    return -1;
  }
  if (FaultRule* r = match_fault(s_->faults, "erase", h->path)) return fail(r, EIO);
  const MtdInfo& info = h->geo.info;
  const uint64_t start = range.start;
  const uint64_t length = range.length;
  if (start >= info.size || length > info.size - start || start % info.erasesize != 0 ||
      length % info.erasesize != 0) {
    errno = EINVAL;
    return -1;
  }
  if (length == 0) return 0;
  if (!flash_op_allowed()) return -1;
  append_log("flash_ops.log", "erase " + h->path + " " + hex(start) + " " + hex(length));
  return erase_blocks(h->host_fd, h->geo, start / info.erasesize,
                      (start + length) / info.erasesize, false)
             ? 0
             : -1;
}

// ---- Mount table -----------------------------------------------------------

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
  const std::string cam = dir[0] == '/' ? normalize_camera_path(dir) : std::string(dir);
  if (FaultRule* r = match_fault(s_->faults, "umount", cam)) return fail(r, EBUSY);
  const std::string table = s_->root + "/proc/mounts";
  std::string text;
  read_whole(table, &text);
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  long last = -1;
  while (std::getline(in, line)) {
    if (mount_dir_of(line) == cam) last = static_cast<long>(lines.size());
    lines.push_back(line);
  }
  if (last < 0) {
    struct stat st;
    errno = ::stat(host_path(dir).c_str(), &st) != 0 ? ENOENT : EINVAL;
    return -1;
  }
  // The most recent mount on the directory goes.
  lines.erase(lines.begin() + last);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  if (!write_whole(table, out)) return -1;
  return 0;
}

// ---- I2C -------------------------------------------------------------------

int SimPlatform::i2c_request(int fd, unsigned long request, unsigned long value) {
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  if (h->kind != Handle::kI2c) {
    errno = ENOTTY;
    return -1;
  }
  if (FaultRule* r = match_fault(s_->faults, "i2c_request", h->path)) return fail(r, EIO);
  if (request == kI2cSlave) {
    s_->i2c_slave = value;
    return 0;
  }
  if (request == kI2cRequest709 || request == kI2cRequest70A) return 0;
  errno = ENOTTY;
  return -1;
}

ssize_t SimPlatform::i2c_read_byte(int fd, uint8_t* byte) {
  Handle* h = handle(fd);
  if (h == nullptr) return -1;
  if (h->kind != Handle::kI2c) {
    return read(fd, byte, 1);
  }
  if (FaultRule* r = match_fault(s_->faults, "i2c_read", h->path)) return fail(r, EIO);
  uint8_t value = 0;
  if (::pread(h->host_fd, &value, 1, static_cast<off_t>(*byte)) != 1) {
    errno = EIO;
    return -1;
  }
  *byte = value;
  return 1;
}

// ---- Physical memory: the MDIO controller -----------------------------------

void* SimPlatform::map_phys_page(int fd, uint64_t phys) {
  Handle* h = handle(fd);
  if (h == nullptr) return nullptr;
  if (FaultRule* r = match_fault(s_->faults, "mem_map", h->path)) {
    fail(r, EINVAL);
    return nullptr;
  }
  if (h->kind != Handle::kMem) {
    errno = ENODEV;
    return nullptr;
  }
  if (phys != kMdioPage) {
    errno = EINVAL;
    return nullptr;
  }
  Mapping m;
  std::string text;
  read_whole(host_path(h->path.c_str()), &text);
  if (!parse_mdio_model(text, &m.model)) {
    errno = EINVAL;
    return nullptr;
  }
  void* base = m.page.data();
  s_->maps[base] = std::move(m);
  return base;
}

int SimPlatform::unmap_phys_page(void* base) {
  if (s_->maps.erase(base) == 0) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

uint32_t SimPlatform::read32(void* base, uint32_t offset) {
  auto it = s_->maps.find(base);
  if (it == s_->maps.end() || offset % 4 != 0 || offset >= kPageSize) return 0;
  Mapping& m = it->second;
  if (offset == kMdioControl) {
    uint32_t v = m.page[offset / 4] & ~kMdioReady;
    if (!m.model.ready) return v;
    if (!m.commanded) return v | kMdioReady;
    if (!m.finished && m.model.finish_after >= 0 &&
        ++m.polls > static_cast<uint64_t>(m.model.finish_after)) {
      m.finished = true;
    }
    return m.finished ? v | kMdioReady : v;
  }
  if (offset == kMdioData) return m.finished ? m.model.phy_id : 0;
  return m.page[offset / 4];
}

void SimPlatform::write32(void* base, uint32_t offset, uint32_t value) {
  auto it = s_->maps.find(base);
  if (it == s_->maps.end() || offset % 4 != 0 || offset >= kPageSize) return;
  Mapping& m = it->second;
  m.page[offset / 4] = value;
  if (offset == kMdioControl) {
    // Every write starts a new read of the addressed PHY register.
    m.commanded = true;
    m.finished = false;
    m.polls = 0;
    s_->mdio_writes.push_back(value);
    char line[48];
    std::snprintf(line, sizeof line, "write 0x100 0x%08x", value);
    append_log("mdio.log", line);
  }
}

// ---- Time ------------------------------------------------------------------

void SimPlatform::sleep_us(uint64_t microseconds) {
  s_->slept_us += microseconds;
  append_log("commands.log", "sleep " + std::to_string(microseconds));
}

uint64_t SimPlatform::monotonic_us() {
  return s_->slept_us + SimPlatform::kClockTickUs * s_->clock_reads++;
}

// ---- Shell commands --------------------------------------------------------

int SimPlatform::do_run_command(const char* command) {
  std::string out;
  const int status = execute("command", command, &out);
  if (!out.empty()) {
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  return status;
}

int SimPlatform::do_read_command_output(const char* command,
                                        const std::function<bool(const char*)>& on_piece) {
  std::string out;
  const int status = execute("popen", command, &out);
  if (status < 0) return -1;
  // Hand the output over the way fgets with a 1024-byte buffer would.
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    end = end == std::string::npos ? out.size() : end + 1;
    end = std::min(end, at + 1023);
    const std::string piece = out.substr(at, end - at);
    at = end;
    if (!on_piece(piece.c_str())) break;
  }
  return status;
}

int SimPlatform::execute(const char* op, const char* command, std::string* out) {
  const std::string text = trim_command(command);
  append_log("commands.log", text);
  if (FaultRule* r = match_fault(s_->faults, op, text)) {
    if (r->error != 0) return fail(r, EIO);
    return r->status >= 0 ? r->status : 1;
  }
  // Commands separated by ';' run one after the other; the last one's
  // status counts.
  int status = 0;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    const std::string segment = text.substr(at, end - at);
    if (!split_words(segment).empty()) status = run_segment(segment, out);
    at = end + 1;
  }
  return status;
}

// One pipeline, with an optional "> FILE" redirection at its end.
int SimPlatform::run_segment(const std::string& segment, std::string* out) {
  std::vector<std::string> words = split_words(segment);
  std::string redirect;
  bool redirected = false;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == ">" || (words[i].size() > 1 && words[i][0] == '>')) {
      redirect = words[i] == ">" ? (i + 1 < words.size() ? words[i + 1] : "") : words[i].substr(1);
      redirected = true;
      words.resize(i);
      break;
    }
  }
  std::string data;
  int status = 0;
  std::vector<std::string> stage;
  for (size_t i = 0; i <= words.size(); ++i) {
    if (i < words.size() && words[i] != "|") {
      stage.push_back(words[i]);
      continue;
    }
    std::string next;
    status = stage.empty() ? 0 : run_simple(stage, data, &next);
    data = std::move(next);
    stage.clear();
  }
  if (!redirected) {
    out->append(data);
    return status;
  }
  if (redirect.empty()) {
    std::fprintf(stderr, "sh: syntax error: unexpected newline\n");
    return 2;
  }
  // The kernel's cache drop: nothing to do on the virtual camera.
  if (redirect[0] == '/' && normalize_camera_path(redirect) == "/proc/sys/vm/drop_caches") {
    return status;
  }
  if (!write_whole(host_path(redirect.c_str()), data)) {
    std::fprintf(stderr, "sh: can't create %s: %s\n", redirect.c_str(), std::strerror(errno));
    return 1;
  }
  return status;
}

int SimPlatform::run_simple(const std::vector<std::string>& argv, const std::string& in,
                            std::string* out) {
  const std::string name = base_name(argv[0]);
  std::vector<std::string> args;
  std::vector<std::string> options;
  for (size_t i = 1; i < argv.size(); ++i) {
    (argv[i].size() > 1 && argv[i][0] == '-' ? options : args).push_back(argv[i]);
  }
  if (name == "sync" || name == "killall" || name == "ubidetach" || name == "lsof" ||
      name == "true") {
    return 0;
  }
  if (name == "echo") {
    for (size_t i = 1; i < argv.size(); ++i) *out += (i > 1 ? " " : "") + argv[i];
    *out += "\n";
    return 0;
  }
  if (name == "cat") {
    if (args.empty()) {
      *out += in;
      return 0;
    }
    int status = 0;
    for (const auto& a : args) {
      std::string text;
      if (!read_whole(host_path(a.c_str()), &text)) {
        std::fprintf(stderr, "cat: can't open '%s': %s\n", a.c_str(), std::strerror(errno));
        status = 1;
      }
      *out += text;
    }
    return status;
  }
  if (name == "grep") {
    if (args.empty()) {
      std::fprintf(stderr, "grep: no pattern\n");
      return 2;
    }
    std::string text = in;
    if (args.size() > 1 && !read_whole(host_path(args[1].c_str()), &text)) {
      std::fprintf(stderr, "grep: %s: %s\n", args[1].c_str(), std::strerror(errno));
      return 2;
    }
    std::istringstream lines(text);
    std::string line;
    bool found = false;
    while (std::getline(lines, line)) {
      if (line.find(args[0]) == std::string::npos) continue;
      *out += line + "\n";
      found = true;
    }
    return found ? 0 : 1;
  }
  if (name == "rm") {
    const bool force = std::any_of(options.begin(), options.end(),
                                   [](const std::string& o) { return o.find('f') != std::string::npos; });
    int status = 0;
    for (const auto& a : args) {
      if (::unlink(host_path(a.c_str()).c_str()) != 0 && !(force && errno == ENOENT)) {
        std::fprintf(stderr, "rm: can't remove '%s': %s\n", a.c_str(), std::strerror(errno));
        status = 1;
      }
    }
    return status;
  }
  if (name == "chmod") {
    if (args.size() < 2) {
      std::fprintf(stderr, "chmod: missing operand\n");
      return 1;
    }
    char* end = nullptr;
    const unsigned long mode = std::strtoul(args[0].c_str(), &end, 8);
    if (*end != '\0' || mode > 07777) {
      std::fprintf(stderr, "chmod: invalid mode '%s'\n", args[0].c_str());
      return 1;
    }
    int status = 0;
    for (size_t i = 1; i < args.size(); ++i) {
      if (::chmod(host_path(args[i].c_str()).c_str(), static_cast<mode_t>(mode)) != 0) {
        std::fprintf(stderr, "chmod: %s: %s\n", args[i].c_str(), std::strerror(errno));
        status = 1;
      }
    }
    return status;
  }
  if (name == "flash_erase") return flash_erase_command(argv);
  if (name == "reboot") return reboot_camera();
  std::fprintf(stderr, "sh: %s: not found\n", argv[0].c_str());
  return 127;
}

// flash_erase DEVICE START COUNT: erases COUNT blocks from byte START (0: to
// the end), skipping bad blocks.
int SimPlatform::flash_erase_command(const std::vector<std::string>& argv) {
  if (argv.size() < 4) {
    std::fprintf(stderr, "flash_erase: usage: flash_erase DEVICE START COUNT\n");
    return 1;
  }
  const std::string& dev = argv[1];
  const std::string cam = dev[0] == '/' ? normalize_camera_path(dev) : dev;
  const std::string host = host_path(dev.c_str());
  MtdGeometry geo;
  const int fd = ::open(host.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 || !load_mtd_geometry(host, &geo)) {
    std::fprintf(stderr, "flash_erase: %s: unable to open\n", dev.c_str());
    if (fd >= 0) ::close(fd);
    return 1;
  }
  const uint64_t start = std::strtoull(argv[2].c_str(), nullptr, 0);
  const uint64_t count = std::strtoull(argv[3].c_str(), nullptr, 0);
  const uint64_t blocks = geo.info.size / geo.info.erasesize;
  if (start % geo.info.erasesize != 0 || start / geo.info.erasesize > blocks) {
    std::fprintf(stderr, "flash_erase: %s: bad start offset\n", dev.c_str());
    ::close(fd);
    return 1;
  }
  const uint64_t first = start / geo.info.erasesize;
  const uint64_t last = count == 0 ? blocks : std::min(blocks, first + count);
  for (uint64_t b = first; b < last; ++b) {
    if (geo.bad.count(static_cast<uint32_t>(b)) != 0) continue;
    if (!flash_op_allowed()) {
      // As the real program does: the failure is reported, the block passed
      // over, and the exit status stays 0.
      std::fprintf(stderr, "flash_erase: %s: MTD Erase failure: %s\n", dev.c_str(),
                   std::strerror(errno));
      continue;
    }
    erase_blocks(fd, geo, b, b + 1, true);
    append_log("flash_ops.log", "erase " + cam + " " + hex(b * geo.info.erasesize) + " " +
                                    hex(geo.info.erasesize));
  }
  ::close(fd);
  return 0;
}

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

// The boot environment store: loading both copies, lookup, listing, change
// and commit to both copies.
#include "env/env_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "common/crc32.h"
#include "common/flash_counts.h"
#include "common/report.h"
#include "platform/platform.h"

namespace upd {

static_assert(kEnvCopySize > kEnvHeaderSize);
static_assert(kEnvDataSize == 262139);
static_assert((kEnvEraseSize & (kEnvEraseSize - 1)) == 0, "erase size is a power of two");
static_assert(kEnvFlagActive != kEnvFlagObsolete);

namespace {

constexpr int kEnvCopies = 2;
constexpr size_t kEnvPathSize = 16;
constexpr uint32_t kEnvBlockCount = 1;  // erase blocks reserved per copy
static_assert(kEnvCopySize <= kEnvEraseSize * kEnvBlockCount, "a copy fits its range");

// One copy's place on flash.
struct env_device {
  char path[kEnvPathSize];
  uint32_t offset;       // of the copy within the device
  uint32_t size;         // bytes of the copy's image
  uint32_t erase_size;   // erase block bytes (a power of two)
  uint32_t block_count;  // erase blocks of the copy's range
  uint8_t flash_type;    // MTD type found at load (3 NOR, 4 NAND)
};

constexpr size_t kCrcOffset = 0;
constexpr size_t kFlagOffset = 4;
static_assert(kFlagOffset + 1 == kEnvHeaderSize);

constexpr char kDefaultBootcmd[] =
    "bootcmd=bootp; setenv bootargs root=/dev/nfs nfsroot=${serverip}:${rootpath} "
    "ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm";
static_assert(sizeof(kDefaultBootcmd) - 1 == 149);

constexpr const char* kDevicePaths[kEnvCopies] = {"/dev/mtd1", "/dev/mtd2"};

// The process-wide store.
struct Store {
  env_device devices[kEnvCopies] = {};
  uint8_t* image = nullptr;      // the chosen copy's image (kEnvCopySize bytes)
  uint8_t* read_into = nullptr;  // where env_read_copy puts the copy being read
  flag_scheme scheme = flag_scheme::boolean;
  int current = 0;
  bool loaded = false;
  uint32_t page_size[kEnvCopies] = {};  // NAND page bytes found at load (0: NOR)
  // The data area that both copies hold, valid, on flash; empty when that
  // is not known (a copy invalid or different, a commit failed). A commit of
  // exactly this data would change nothing and is not made.
  std::vector<uint8_t> on_both_copies;
};
Store g_store;
bool g_commit_dry = false;

// Why the last load failed (empty: it did not fail, or none was made). Kept
// apart from the store, which a failed load resets.
char g_load_failure[96];

__attribute__((format(printf, 1, 2))) void note_load_failure(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(g_load_failure, sizeof g_load_failure, format, args);
  va_end(args);
}

uint8_t* data_area() { return g_store.image + kEnvHeaderSize; }
uint8_t& flag_byte() { return g_store.image[kFlagOffset]; }

uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool copy_is_valid(const uint8_t* image) {
  return crc32(0, image + kEnvHeaderSize, kEnvDataSize) == load_le32(image + kCrcOffset);
}

uint8_t* alloc_image(uint32_t size) {
  uint8_t* p = new (std::nothrow) uint8_t[size]();
  if (p == nullptr) {
    std::fprintf(stderr, "Not enough memory for environment (%ld bytes)\n", static_cast<long>(size));
  }
  return p;
}

const char* err_text() { return std::strerror(errno); }

uint64_t round_down(uint64_t v, uint32_t erase_size) { return v & ~uint64_t{erase_size - 1}; }

// The copy chosen when both are valid.
int choose_by_flags(flag_scheme scheme, uint8_t flag0, uint8_t flag1) {
  if (scheme == flag_scheme::boolean) {
    if (flag0 == kEnvFlagActive && flag1 == kEnvFlagObsolete) return 0;
    if (flag0 == kEnvFlagObsolete && flag1 == kEnvFlagActive) return 1;
    if (flag0 == flag1) return 0;
    if (flag0 == 0xFF) return 0;
    if (flag1 == 0xFF) return 1;
    return 0;
  }
  if (flag0 == 255 && flag1 == 0) return 1;
  if (flag1 == 255 && flag0 == 0) return 0;
  return flag1 > flag0 ? 1 : 0;
}

// The copy a load chooses, or -1 when neither is valid.
int choose_copy(flag_scheme scheme, const uint8_t* a, const uint8_t* b) {
  const bool valid0 = copy_is_valid(a), valid1 = copy_is_valid(b);
  if (valid0 && !valid1) return 0;
  if (valid1 && !valid0) return 1;
  if (!valid0 && !valid1) return -1;
  return choose_by_flags(scheme, a[kFlagOffset], b[kFlagOffset]);
}

// One pass over the list of the data area. For every entry (start offset,
// length without its NUL) `on_entry` is called; returning true stops the walk
// there. The walk never reads at or past the end of the data area.
struct Walk {
  bool terminated = false;  // the list ended with its empty entry
  bool stopped = false;     // on_entry asked to stop
  uint32_t entry = 0;       // where it stopped
  uint32_t end = 0;         // terminated: offset of the closing empty entry
};

template <typename F>
Walk walk_list(const uint8_t* data, F&& on_entry) {
  Walk w;
  uint32_t pos = 0;
  while (pos < kEnvDataSize) {
    if (data[pos] == 0) {
      w.terminated = true;
      w.end = pos;
      return w;
    }
    const void* nul = std::memchr(data + pos, 0, kEnvDataSize - pos);
    if (nul == nullptr) break;
    const uint32_t len = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - (data + pos));
    if (on_entry(pos, len)) {
      w.stopped = true;
      w.entry = pos;
      return w;
    }
    pos += len + 1;
  }
  std::fprintf(stderr, "## Error: environment not terminated\n");
  return w;
}

// Closes `fd` of device `dev`; false after the message when that fails.
bool close_device(int dev, int fd) {
  if (platform().close(fd) != 0) {
    std::fprintf(stderr, "I/O error on %s: %s\n", g_store.devices[dev].path, err_text());
    return false;
  }
  return true;
}

}  // namespace

const char env_default[kEnvDefaultSize] =
    "bootcmd=bootp; setenv bootargs root=/dev/nfs nfsroot=${serverip}:${rootpath} "
    "ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm\0"
    "bootdelay=5\0"
    "baudrate=115200\0"
    "\0";
// The literal's own terminating NUL is the last of the two closing NULs.
static_assert(sizeof(kDefaultBootcmd) + sizeof("bootdelay=5") + sizeof("baudrate=115200") + 2 ==
              kEnvDefaultSize);

// ---- Configuration and load -------------------------------------------

static int env_config() {
  for (int i = 0; i < kEnvCopies; ++i) {
    env_device& d = g_store.devices[i];
    std::snprintf(d.path, sizeof d.path, "%s", kDevicePaths[i]);
    d.offset = 0;
    d.size = kEnvCopySize;
    d.erase_size = kEnvEraseSize;
    d.block_count = kEnvBlockCount;
  }
  for (int i = 0; i < kEnvCopies; ++i) {
    if (platform().exists(g_store.devices[i].path) != 0) {
      const char* why = err_text();
      std::fprintf(stderr, "Cannot access MTD device %s: %s\n", g_store.devices[i].path, why);
      note_load_failure("cannot access %s: %s", g_store.devices[i].path, why);
      return -1;
    }
  }
  return 0;
}

int env_current_copy() { return g_store.loaded ? g_store.current : -1; }
flag_scheme env_scheme() { return g_store.scheme; }
bool env_loaded() { return g_store.loaded; }
uint32_t env_data_size() {
  return g_store.loaded ? g_store.devices[g_store.current].size - kEnvHeaderSize : kEnvDataSize;
}

static int env_block_is_bad(int fd, uint8_t type, uint64_t block_start) {
  if (type != kMtdNandFlash) return 0;
  const int rc = platform().mtd_get_bad_block(fd, block_start);
  if (rc < 0) print_sys_error("Cannot read bad block mark");
  return rc;
}

static int env_read_range(int dev, int fd, void* buf, size_t count, uint64_t offset, uint8_t type) {
  const env_device& d = g_store.devices[dev];
  uint64_t block_start = round_down(offset, d.erase_size);
  uint64_t seek_in_block = offset - block_start;
  uint64_t block_len;
  uint64_t range_end;
  size_t read_len;
  if (type == kMtdNandFlash) {
    block_len = d.erase_size;
    range_end = round_down(d.offset, d.erase_size) + uint64_t{d.block_count} * d.erase_size;
    read_len = static_cast<size_t>(
        count < block_len - seek_in_block ? count : block_len - seek_in_block);
  } else {
    block_len = 0;
    range_end = offset + count;
    read_len = count;
  }
  size_t done = 0;
  while (done < count) {
    const int bad = env_block_is_bad(fd, type, block_start);
    if (bad < 0) return -1;
    if (block_start + seek_in_block + read_len > range_end) {
      std::fprintf(stderr, "Too few good blocks within range\n");
      return -1;
    }
    if (bad > 0) {
      block_start += block_len;
      continue;
    }
    const int64_t pos = static_cast<int64_t>(block_start + seek_in_block);
    if (platform().seek(fd, pos, SEEK_SET) != pos ||
        platform().read(fd, static_cast<uint8_t*>(buf) + done, read_len) !=
            static_cast<ssize_t>(read_len)) {
      std::fprintf(stderr, "Read error on %s: %s\n", d.path, err_text());
      return -1;
    }
    done += read_len;
    read_len = static_cast<size_t>(block_len < count - done ? block_len : count - done);
    seek_in_block = 0;
    block_start += block_len;
  }
  return static_cast<int>(done);
}

static int env_read_copy(int fd) {
  env_device& d = g_store.devices[g_store.current];
  MtdInfo info;
  if (platform().mtd_get_info(fd, &info) < 0) {
    print_sys_error("Cannot get MTD information");
    return -1;
  }
  if (info.type != kMtdNorFlash && info.type != kMtdNandFlash) {
    std::fprintf(stderr, "Unsupported flash type %u\n", unsigned{info.type});
    return -1;
  }
  d.flash_type = info.type;
  g_store.page_size[g_store.current] = info.type == kMtdNandFlash ? info.writesize : 0;
  const int n = env_read_range(g_store.current, fd, g_store.read_into, d.size, d.offset, d.flash_type);
  return n == static_cast<int>(d.size) ? 0 : -1;
}

namespace {

int read_current_copy() {
  const env_device& d = g_store.devices[g_store.current];
  const int fd = platform().open(d.path, O_RDONLY);
  if (fd < 0) {
    std::fprintf(stderr, "Can't open %s: %s\n", d.path, err_text());
    return -1;
  }
  const int rc = env_read_copy(fd);
  if (!close_device(g_store.current, fd)) return -1;
  return rc;
}

int commit_both_copies();

}  // namespace

static int env_flash_io(int mode) {
  if ((mode & O_ACCMODE) == O_RDONLY) return read_current_copy();
  return commit_both_copies();
}

int hs_env_load() {
  hs_env_release();
  if (env_config() != 0) return -1;

  uint8_t* a = alloc_image(g_store.devices[0].size);
  if (a == nullptr) {
    note_load_failure("not enough memory");
    return -1;
  }
  g_store.current = 0;
  g_store.read_into = a;
  if (env_flash_io(O_RDONLY) != 0) {
    delete[] a;
    hs_env_release();
    note_load_failure("the copy on %s cannot be read", kDevicePaths[0]);
    return -1;
  }
  g_store.current = 1;
  uint8_t* b = alloc_image(g_store.devices[1].size);
  if (b == nullptr) {
    delete[] a;
    hs_env_release();
    note_load_failure("not enough memory");
    return -1;
  }
  g_store.read_into = b;
  if (env_flash_io(O_RDONLY) != 0) {
    delete[] a;
    delete[] b;
    hs_env_release();
    note_load_failure("the copy on %s cannot be read", kDevicePaths[1]);
    return -1;
  }
  g_store.read_into = nullptr;

  const uint8_t t0 = g_store.devices[0].flash_type;
  const uint8_t t1 = g_store.devices[1].flash_type;
  if (t0 == kMtdNorFlash && t1 == kMtdNorFlash) {
    g_store.scheme = flag_scheme::boolean;
  } else if (t0 == kMtdNandFlash && t1 == kMtdNandFlash) {
    g_store.scheme = flag_scheme::counter;
  } else {
    std::fprintf(stderr, "Incompatible flash types!\n");
    delete[] a;
    delete[] b;
    hs_env_release();
    note_load_failure("%s and %s are of different flash types", kDevicePaths[0],
                      kDevicePaths[1]);
    return -1;
  }
  if (copy_is_valid(a) && copy_is_valid(b) &&
      std::memcmp(a + kEnvHeaderSize, b + kEnvHeaderSize, kEnvDataSize) == 0) {
    g_store.on_both_copies.assign(a + kEnvHeaderSize, a + kEnvHeaderSize + kEnvDataSize);
  }
  int chosen = choose_copy(g_store.scheme, a, b);
  if (chosen < 0) {
    std::fprintf(stderr, "Warning: Bad CRC, using default environment\n");
    std::memcpy(a + kEnvHeaderSize, env_default, kEnvDefaultSize);
    chosen = 0;
  }
  if (chosen == 1) {
    g_store.image = b;
    delete[] a;
  } else {
    g_store.image = a;
    delete[] b;
  }
  g_store.current = chosen;
  g_store.loaded = true;
  return 0;
}

int hs_env_release() {
  delete[] g_store.image;
  g_store = Store{};
  g_load_failure[0] = '\0';
  return 0;
}

void env_report_not_loaded() {
  if (g_store.loaded || g_load_failure[0] == '\0') return;
  const int saved_errno = errno;  // callers report through the system error printer next
  std::fprintf(stderr, "Boot environment not loaded: %s\n", g_load_failure);
  errno = saved_errno;
}

// ---- Lookup and listing -----------------------------------------------

const char* env_match(const char* name, const char* entry) {
  for (size_t i = 0;; ++i) {
    if (name[i] == entry[i]) {
      if (name[i] == '=') return entry + i + 1;
      if (name[i] == '\0') return nullptr;
      continue;
    }
    if (name[i] == '\0' && entry[i] == '=') return entry + i + 1;
    return nullptr;
  }
}


const char* hs_getenv(const char* name) {
  if (!g_store.loaded || name == nullptr) return nullptr;
  const char* data = reinterpret_cast<const char*>(data_area());
  const char* value = nullptr;
  walk_list(data_area(), [&](uint32_t pos, uint32_t) {
    value = env_match(name, data + pos);
    return value != nullptr;
  });
  return value;
}

int hs_env_entries(std::vector<std::string>* entries) {
  if (!g_store.loaded) return -1;
  const uint8_t* data = data_area();
  const Walk w = walk_list(data, [&](uint32_t pos, uint32_t len) {
    entries->emplace_back(reinterpret_cast<const char*>(data + pos), len);
    return false;
  });
  return w.terminated ? 0 : -1;
}

int hs_printenv() {
  std::vector<std::string> entries;
  const int rc = hs_env_entries(&entries);
  for (const std::string& e : entries) {
    std::fwrite(e.data(), 1, e.size(), stdout);
    std::fputc('\n', stdout);
  }
  return rc;
}

// ---- Change and commit --------------------------------------------------

int env_put(const char* name, const char* value) {
  if (!g_store.loaded || name == nullptr || value == nullptr) return -1;
  uint8_t* data = data_area();
  const char* text = reinterpret_cast<const char*>(data);
  // The whole list is walked first: the old entry and the list's end are
  // both needed before anything is changed.
  bool found = false;
  uint32_t found_at = 0;
  uint32_t found_len = 0;  // with its NUL
  const Walk w = walk_list(data, [&](uint32_t pos, uint32_t len) {
    if (!found && env_match(name, text + pos) != nullptr) {
      found = true;
      found_at = pos;
      found_len = len + 1;
    }
    return false;
  });
  if (!w.terminated) {
    errno = EINVAL;
    return -1;
  }
  // The place of the new entry once the old one is gone, and the room there.
  const uint32_t place = found ? w.end - found_len : w.end;
  const size_t name_len = std::strlen(name);
  const size_t value_len = std::strlen(value);
  const uint64_t needed = uint64_t{name_len} + value_len + 3;
  if (needed > kEnvDataSize - place) {
    // Nothing is removed: the old definition stays in memory and on flash.
    std::fprintf(stderr, "Error: environment overflow, \"%s\" not changed\n", name);
    return -1;
  }
  if (found) {
    if (found_at + found_len == w.end) {
      data[found_at] = 0;
      data[found_at + 1] = 0;
    } else {
      // The entries behind it and the closing empty entry move down.
      std::memmove(data + found_at, data + found_at + found_len, w.end + 1 - (found_at + found_len));
    }
  }
  uint8_t* p = data + place;
  std::memcpy(p, name, name_len);
  p[name_len] = '=';
  std::memcpy(p + name_len + 1, value, value_len);
  p[name_len + 1 + value_len] = 0;
  p[name_len + 2 + value_len] = 0;
  return 0;
}

bool env_copies_in_sync() { return g_store.loaded && !g_store.on_both_copies.empty(); }

namespace {

// The entries of a data area in name order, or false when the list is not
// terminated or a name occurs twice (then only the bytes can tell).
bool sorted_entries(const uint8_t* data, std::vector<std::string_view>* entries) {
  entries->clear();
  const Walk w = walk_list(data, [&](uint32_t pos, uint32_t len) {
    entries->emplace_back(reinterpret_cast<const char*>(data + pos), len);
    return false;
  });
  if (!w.terminated) return false;
  std::sort(entries->begin(), entries->end());
  const auto name = [](std::string_view e) { return e.substr(0, e.find('=')); };
  for (size_t i = 1; i < entries->size(); ++i) {
    if (name((*entries)[i - 1]) == name((*entries)[i])) return false;
  }
  return true;
}

// True when two data areas define the same variables with the same values,
// in whatever order: setting a variable to the value it has moves its entry
// to the end of the list, which changes the bytes but nothing the boot
// loader reads.
bool same_definitions(const uint8_t* a, const uint8_t* b) {
  if (std::memcmp(a, b, kEnvDataSize) == 0) return true;
  std::vector<std::string_view> ea, eb;
  return sorted_entries(a, &ea) && sorted_entries(b, &eb) && ea == eb;
}

}  // namespace

int env_commit() {
  if (!g_store.loaded) return -1;
  store_le32(g_store.image + kCrcOffset, crc32(0, data_area(), kEnvDataSize));
  std::vector<uint8_t>& flashed = g_store.on_both_copies;
  // Nothing to store: both copies are valid and already define exactly
  // this. The memory keeps its order; a later commit stores it as it is.
  if (!flashed.empty() && same_definitions(flashed.data(), data_area())) return 0;
  if (g_commit_dry) return env_commit_check() == 0 ? 0 : -1;
  flashed.clear();
  if (env_flash_io(O_RDWR) != 0) {
    std::fprintf(stderr, "Error: can't write fw_env to flash\n");
    return -1;
  }
  flashed.assign(data_area(), data_area() + kEnvDataSize);
  return 0;
}

void env_set_commit_dry(bool dry) { g_commit_dry = dry; }

int env_commit_check() {
  if (!g_store.loaded) return -1;
  int fds[kEnvCopies] = {-1, -1};
  int result = 0;
  for (int i : {g_store.current, 1 - g_store.current}) {
    const env_device& d = g_store.devices[i];
    fds[i] = platform().open(d.path, O_RDWR);
    if (fds[i] < 0) {
      std::fprintf(stderr, "Can't open %s: %s\n", d.path, err_text());
      result = -1;
      break;
    }
    MtdInfo info;
    if (platform().mtd_get_info(fds[i], &info) < 0) {
      print_sys_error("Cannot get MTD information");
      result = -1;
      break;
    }
    // The erase of the copy's range must be one the driver accepts: whole
    // erase blocks of the device, inside the device.
    const uint64_t range_end =
        round_down(d.offset, d.erase_size) + uint64_t{d.block_count} * d.erase_size;
    if (info.type != d.flash_type || info.erasesize == 0 || d.erase_size % info.erasesize != 0 ||
        info.size < range_end) {
      errno = EINVAL;
      std::fprintf(stderr, "MTD erase error on %s: %s\n", d.path, err_text());
      result = -1;
      break;
    }
    // The read-modify-write needs the copy's block good.
    const int bad = env_block_is_bad(fds[i], d.flash_type, round_down(d.offset, d.erase_size));
    if (bad != 0) {
      if (bad > 0) std::fprintf(stderr, "Too few good blocks within range\n");
      result = -1;
      break;
    }
  }
  for (int i = 0; i < kEnvCopies; ++i) {
    if (fds[i] >= 0 && !close_device(i, fds[i])) result = -1;
  }
  if (result != 0) std::fprintf(stderr, "Error: can't write fw_env to flash\n");
  return result;
}

int hs_setenv(const char* name, const char* value) {
  if (env_put(name, value) != 0) return -1;
  return env_commit();
}

bool env_image_save(std::vector<uint8_t>* saved) {
  if (!g_store.loaded) return false;
  saved->assign(g_store.image, g_store.image + g_store.devices[g_store.current].size);
  return true;
}

void env_image_restore(const std::vector<uint8_t>& saved) {
  if (g_store.loaded && saved.size() == g_store.devices[g_store.current].size) {
    std::memcpy(g_store.image, saved.data(), saved.size());
  }
}

static int env_mark_obsolete(int dev, int fd, uint64_t offset) {
  const int64_t pos = static_cast<int64_t>(offset);
  const int64_t at = platform().seek(fd, pos, SEEK_SET);
  if (at != pos) {
    std::fprintf(stderr, "Cannot seek to set the flag on %s \n", g_store.devices[dev].path);
    return static_cast<int>(at < 0 ? at : -1);
  }
  const uint8_t obsolete = kEnvFlagObsolete;
  const ssize_t rc = platform().write(fd, &obsolete, 1);
  if (rc < 0) print_sys_error("Could not set obsolete flag");
  return static_cast<int>(rc);
}

namespace {

// Writes `len` bytes of `data` to a just erased range at `start`. With NAND
// pages (`page` not 0, dividing `len`) pages that hold only 0xFF are left
// erased and the others are written in runs of consecutive pages. 0, -1 when
// positioning failed, -2 when a write came short.
int write_step(int fd, uint64_t start, const uint8_t* data, uint64_t len, uint32_t page) {
  Platform& p = platform();
  if (p.seek(fd, static_cast<int64_t>(start), SEEK_SET) == -1) return -1;
  if (page == 0 || len % page != 0) {
    return p.write(fd, data, len) == static_cast<ssize_t>(len) ? 0 : -2;
  }
  FlashCounts& counts = flash_counts();
  uint64_t pos = 0;  // where the device is positioned, from start
  for (uint64_t at = 0; at < len;) {
    if (all_erased(data + at, page)) {
      ++counts.pages_skipped;
      at += page;
      continue;
    }
    uint64_t run_end = at + page;
    while (run_end < len && !all_erased(data + run_end, page)) run_end += page;
    if (at != pos && p.seek(fd, static_cast<int64_t>(start + at), SEEK_SET) == -1) return -1;
    if (p.write(fd, data + at, run_end - at) != static_cast<ssize_t>(run_end - at)) return -2;
    counts.pages_written += (run_end - at) / page;
    pos = at = run_end;
  }
  return 0;
}

}  // namespace

// Erases and writes whole erase blocks (read-modify-write); bytes covered
// (a multiple of the erase size) or negative. On NAND, pages that hold only
// 0xFF stay erased (counted in flash_counts()).
static int env_write_range(int dev, int fd, const void* buf, size_t count, uint64_t offset,
                           uint8_t type) {
  const env_device& d = g_store.devices[dev];
  const uint64_t block_len = d.erase_size;
  const uint64_t range_end = round_down(d.offset, d.erase_size) + uint64_t{d.block_count} * d.erase_size;
  const uint64_t erase_start = round_down(offset, d.erase_size);
  if (erase_start >= range_end) {
    std::fprintf(stderr, "End of range reached, aborting\n");
    return -1;
  }
  const uint64_t erase_len = range_end - erase_start;
  const uint64_t seek_in_block = offset - erase_start;
  const uint64_t write_total = (seek_in_block + count + block_len - 1) / block_len * block_len;
  const uint64_t step_len = type == kMtdNandFlash ? block_len : erase_len;

  // Every byte handed to the driver comes from a buffer that holds it: the
  // caller's when the data fills whole steps, else a block buffer of the
  // old content with the data laid over it.
  const uint8_t* src = static_cast<const uint8_t*>(buf);
  uint64_t src_len = count;
  uint8_t* block_buf = nullptr;
  if (write_total > count || step_len > count) {
    src_len = erase_len > write_total ? erase_len : write_total;
    block_buf = new (std::nothrow) uint8_t[src_len];
    if (block_buf == nullptr) {
      errno = ENOMEM;
      std::fprintf(stderr, "Cannot malloc %u bytes: %s\n", static_cast<unsigned>(erase_len), err_text());
      return -1;
    }
    const int n = env_read_range(dev, fd, block_buf, write_total, erase_start, type);
    if (n != static_cast<int>(write_total)) {
      delete[] block_buf;
      return -1;
    }
    std::memcpy(block_buf + seek_in_block, buf, count);
    src = block_buf;
  }

  int result = -1;
  uint64_t block_start = erase_start;
  uint64_t done = 0;
  while (true) {
    if (done >= write_total) {
      result = static_cast<int>(done);
      break;
    }
    const int bad = env_block_is_bad(fd, type, block_start);
    if (bad < 0) {
      result = bad;
      break;
    }
    if (block_start + step_len > range_end) {
      std::fprintf(stderr, "End of range reached, aborting\n");
      break;
    }
    if (bad > 0) {
      block_start += block_len;
      continue;
    }
    const EraseRange er{static_cast<uint32_t>(block_start), static_cast<uint32_t>(step_len)};
    platform().mtd_unlock(fd, er);
    if (platform().mtd_erase(fd, er) != 0) {
      std::fprintf(stderr, "MTD erase error on %s: %s\n", d.path, err_text());
      break;
    }
    flash_counts().blocks_erased += step_len / block_len;
    const int written = done + step_len > src_len
                            ? -2
                            : write_step(fd, block_start, src + done, step_len,
                                         type == kMtdNandFlash ? g_store.page_size[dev] : 0);
    if (written == -1) {
      std::fprintf(stderr, "Seek error on %s: %s\n", d.path, err_text());
      break;
    }
    if (written == -2) {
      std::fprintf(stderr, "Write error on %s: %s\n", d.path, err_text());
      break;
    }
    platform().run_command("sync");
    platform().mtd_lock(fd, er);
    done += block_len;
    block_start += block_len;
  }
  delete[] block_buf;
  return result;
}

static int env_write_copy(int cur_fd, int target_fd, int target) {
  if (g_store.scheme == flag_scheme::boolean) {
    flag_byte() = kEnvFlagActive;
  } else {
    flag_byte() = static_cast<uint8_t>(flag_byte() + 1);
  }
  const env_device& cur = g_store.devices[g_store.current];
  const env_device& dst = g_store.devices[target];
  const int rc = env_write_range(target, target_fd, g_store.image, cur.size, dst.offset, dst.flash_type);
  if (rc < 0) return rc;
  if (g_store.scheme == flag_scheme::boolean) {
    env_mark_obsolete(g_store.current, cur_fd, uint64_t{cur.offset} + kFlagOffset);
  }
  return 0;
}

namespace {

// Writes the other copy, then the current one. The current copy is only
// erased once the other copy holds the new image: while one copy is being
// rewritten the other is always valid, so a power cut at any point leaves
// either the old or the new environment.
int commit_both_copies() {
  const int cur = g_store.current;
  const int other = 1 - cur;
  const env_device& dc = g_store.devices[cur];
  const env_device& dother = g_store.devices[other];
  const int cur_fd = platform().open(dc.path, O_RDWR);
  if (cur_fd < 0) {
    std::fprintf(stderr, "Can't open %s: %s\n", dc.path, err_text());
    return -1;
  }
  int result = -1;
  const int other_fd = platform().open(dother.path, O_RDWR);
  if (other_fd < 0) {
    std::fprintf(stderr, "Can't open %s: %s\n", dother.path, err_text());
  } else {
    if (env_write_copy(cur_fd, other_fd, other) == 0) {
      result = env_write_copy(cur_fd, cur_fd, cur) < 0 ? -1 : 0;
    }
    if (!close_device(other, other_fd)) result = -1;
  }
  if (!close_device(cur, cur_fd)) return -1;
  return result;
}

}  // namespace

}  // namespace upd

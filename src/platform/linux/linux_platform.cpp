// The camera's platform: the real Linux calls.
#include <linux/i2c-dev.h>
#include <mntent.h>
#include <mtd/mtd-user.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/host_file.h"
#include "platform/linux/linux_program.h"
#include "platform/outputs.h"
#include "platform/platform.h"

namespace upd {
namespace {

// The driver interface the system relies on: request numbers and layouts.
static_assert(MEMGETINFO == 0x80204D01u);
// Each request number and layout is pinned at build time, so kernel headers that disagree stop the
// build rather than the driver calls.
static_assert(MEMGETBADBLOCK == 0x40084D0Bu);
static_assert(MEMUNLOCK == 0x40084D06u);
static_assert(MEMERASE == 0x40084D02u);
static_assert(MEMLOCK == 0x40084D05u);
static_assert(sizeof(mtd_info_user) == 32);
static_assert(sizeof(erase_info_user) == 8);
static_assert(sizeof(loff_t) == 8, "MEMGETBADBLOCK takes a 64-bit offset");
static_assert(sizeof(off_t) == 8, "large file support");
// Callers pass kI2cSlave to i2c_request; this keeps it equal to the kernel's I2C_SLAVE.
static_assert(I2C_SLAVE == kI2cSlave);

// Overrides that wrap a single call return its result as is, with errno as that call set it.
class LinuxPlatform final : public Platform {
 public:
  int open(const char* path, int flags, unsigned mode) override { return ::open(path, flags, mode); }
  int close(int fd) override { return ::close(fd); }
  ssize_t read(int fd, void* buf, size_t n) override { return ::read(fd, buf, n); }
  ssize_t write(int fd, const void* buf, size_t n) override { return ::write(fd, buf, n); }
  ssize_t pread(int fd, void* buf, size_t n, uint64_t off) override {
    return ::pread(fd, buf, n, static_cast<off_t>(off));
  }
  ssize_t pwrite(int fd, const void* buf, size_t n, uint64_t off) override {
    return ::pwrite(fd, buf, n, static_cast<off_t>(off));
  }
  int64_t seek(int fd, int64_t off, int whence) override {
    return ::lseek(fd, static_cast<off_t>(off), whence);
  }
  int file_size(int fd, uint64_t* size) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
  }
  // Three results: -1 when fstat fails, 1 for a regular file, 0 otherwise. It judges the open
  // descriptor, so a symbolic link opened earlier counts as what it pointed to.
  int is_regular_file(int fd) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    return S_ISREG(st.st_mode) ? 1 : 0;
  }
  int fchmod(int fd, unsigned mode) override { return ::fchmod(fd, mode); }
  // Returns 0 when stat succeeds and -1 otherwise. stat follows symbolic links, so a dangling link
  // counts as missing here, unlike path_exists, which uses lstat.
  int exists(const char* path) override {
    struct stat st;
    return ::stat(path, &st);
  }
  int unlink(const char* path) override { return ::unlink(path); }
  void sync_all() override { ::sync(); }
  // With LOCK_NB, when another descriptor holds the lock the call fails at once with EWOULDBLOCK
  // instead of waiting.
  int lock_exclusive(int fd) override { return ::flock(fd, LOCK_EX | LOCK_NB); }
  ssize_t read_input(void* buf, size_t n, uint64_t timeout_us) override {
    return read_host_input(STDIN_FILENO, buf, n, timeout_us);
  }
  // Gives the whole st_mode, file type bits included, of what the path finally points to.
  int file_mode(const char* path, unsigned* mode) override {
    struct stat st;
    if (::stat(path, &st) != 0) return -1;
    *mode = st.st_mode;
    return 0;
  }
  int list_dir(const char* dir, std::vector<std::string>* names) override {
    return list_host_dir(dir, names);
  }

  int mtd_get_info(int fd, MtdInfo* info) override {
    mtd_info_user mi{};
    if (::ioctl(fd, MEMGETINFO, &mi) < 0) return -1;
    info->type = mi.type;
    info->size = mi.size;
    info->erasesize = mi.erasesize;
    info->writesize = mi.writesize;
    info->oobsize = mi.oobsize;
    return 0;
  }
  int mtd_get_bad_block(int fd, uint64_t offset) override {
    // MEMGETBADBLOCK reads a 64-bit offset through the pointer, hence the loff_t copy; the ioctl's
    // result is returned unchanged.
    loff_t off = static_cast<loff_t>(offset);
    return ::ioctl(fd, MEMGETBADBLOCK, &off);
  }
  int mtd_unlock(int fd, const EraseRange& r) override { return erase_request(fd, MEMUNLOCK, r); }
  int mtd_erase(int fd, const EraseRange& r) override { return erase_request(fd, MEMERASE, r); }
  int mtd_lock(int fd, const EraseRange& r) override { return erase_request(fd, MEMLOCK, r); }

  // Names are appended to *dirs, which is not cleared first; -1 only when the table cannot be
  // opened.
  int read_mount_dirs(const char* table, std::vector<std::string>* dirs) override {
    FILE* f = ::setmntent(table, "r");
    if (f == nullptr) return -1;
    while (mntent* m = ::getmntent(f)) dirs->emplace_back(m->mnt_dir);
    ::endmntent(f);
    return 0;
  }
  int umount(const char* dir) override { return ::umount(dir); }

  int i2c_request(int fd, unsigned long request, unsigned long value) override {
    return ::ioctl(fd, request, value);
  }
  ssize_t i2c_read_byte(int fd, uint8_t* byte) override { return ::read(fd, byte, 1); }

  void* map_phys_page(int fd, uint64_t phys) override {
    // Maps one kPageSize page, shared so that writes reach the device; mmap requires phys to be a
    // multiple of the page size.
    void* p = ::mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                     static_cast<off_t>(phys));
    return p == MAP_FAILED ? nullptr : p;
  }
  int unmap_phys_page(void* base) override { return ::munmap(base, kPageSize); }
  uint32_t read32(void* base, uint32_t offset) override {
    // volatile makes each call one real 32-bit access at base plus offset, never cached or merged
    // by the compiler.
    return *reinterpret_cast<volatile uint32_t*>(static_cast<char*>(base) + offset);
  }
  void write32(void* base, uint32_t offset, uint32_t value) override {
    *reinterpret_cast<volatile uint32_t*>(static_cast<char*>(base) + offset) = value;
  }

  uint64_t monotonic_us() override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Truncates to whole microseconds: 2 s and 1,500,999 ns give 2,001,500.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  }

  void sleep_us(uint64_t us) override {
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
    // nanosleep stores what is left in ts, so a signal only resumes the remaining time and never
    // restarts the wait; 1,500,000 µs starts as 1 s and 500,000,000 ns.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }

 protected:
  int do_run_command(const char* command) override {
    return decode_status(std::system(command));
  }
  int do_read_command_output(const char* command,
                             const std::function<bool(const char*)>& on_piece) override {
    // fgets hands over at most 1023 characters at a time, so a longer line reaches on_piece in
    // several pieces; a false from on_piece stops reading, and pclose then waits for the command.
    FILE* p = ::popen(command, "r");
    if (p == nullptr) return -1;
    char piece[1024];
    while (std::fgets(piece, sizeof piece, p) != nullptr) {
      if (!on_piece(piece)) break;
    }
    return decode_status(::pclose(p));
  }
  int do_run_program(const char* path, uint64_t limit_us,
                     const std::function<void(const char*, size_t)>& on_output,
                     ProgramRun* run) override {
    return linux_run_program(path, limit_us, on_output, run);
  }

 private:
  static int erase_request(int fd, unsigned long request, const EraseRange& r) {
    erase_info_user ei{r.start, r.length};
    return ::ioctl(fd, request, &ei);
  }
  // Returns -1 when system or pclose themselves failed. A normal exit gives its exit code, a
  // signal gives 128 plus its number (SIGKILL: 137), and anything else is returned raw.
  static int decode_status(int status) {
    if (status == -1) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
  }
};

}  // namespace

int platform_start() {
  guard_outputs();
  // As a function-local static it is built on the first call and kept until exit; any later call
  // sets the same object again.
  static LinuxPlatform linux_platform;
  set_platform(&linux_platform);
  return 0;
}

}  // namespace upd

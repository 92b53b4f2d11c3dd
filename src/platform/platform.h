// The platform seam: everything the program asks of the operating system.
//
// Nothing outside src/platform/ calls open, ioctl, pread, system, popen,
// umount, mmap, sleep, getmntent or flock directly; it goes through the Platform
// it is handed (the program's entry hands the run the installed one, see
// platform() below, in the run's context: engine/run_context.h). Two
// implementations exist:
//   - linux (src/platform/linux): the real calls, for the camera build;
//   - sim (src/platform/sim): the virtual camera, a whole camera inside one
//     directory, with fault injection, for update-sim and the tests.
//
// Conventions shared by both implementations:
//   - Handles are small non-negative ints; -1 means failure with errno set,
//     exactly like the system calls they stand for, so that callers can
//     report failures with the system error printer.
//   - Paths are the camera's paths ("/dev/mtd1", "/proc/cmdline"); the sim
//     re-roots every absolute path inside its root directory.
//   - Open flags are the POSIX O_* flags of <fcntl.h>.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace upd {

// MTD flash types as the driver reports them.
constexpr uint8_t kMtdNorFlash = 3;
constexpr uint8_t kMtdNandFlash = 4;

// The fields of the driver's MEMGETINFO answer (struct mtd_info_user) that
// the system relies on.
struct MtdInfo {
  uint8_t type = 0;        // kMtdNorFlash, kMtdNandFlash, or anything else
  uint32_t size = 0;       // device bytes
  uint32_t erasesize = 0;  // erase block bytes
  uint32_t writesize = 0;  // page bytes
  uint32_t oobsize = 0;    // out-of-band bytes per page
};

// An erase/lock/unlock range (struct erase_info_user: 32-bit start and length).
struct EraseRange {
  uint32_t start = 0;
  uint32_t length = 0;
};

// How a program that run_program started ended.
struct ProgramRun {
  // Its exit status (0..255; 128 + signal number when a signal ended it);
  // -1 when it timed out.
  int status = -1;
  // The time limit ended it: its whole process group was killed.
  bool timed_out = false;
};

// I2C bus requests of the vendor driver.
constexpr unsigned long kI2cSlave = 0x0703;
constexpr unsigned long kI2cRequest709 = 0x0709;  // one-byte register addresses
constexpr unsigned long kI2cRequest70A = 0x070A;  // one-byte data

class Platform {
 public:
  virtual ~Platform() = default;

  // ---- Files and devices by path --------------------------------------
  // open(2): a handle, or -1 with errno. An MTD device ("/dev/mtdN"), the
  // I2C bus ("/dev/i2c-N") and physical memory ("/dev/mem") are opened here
  // too; the requests below take the handle.
  virtual int open(const char* path, int flags, unsigned mode = 0) = 0;
  virtual int close(int fd) = 0;
  virtual ssize_t read(int fd, void* buf, size_t count) = 0;
  virtual ssize_t write(int fd, const void* buf, size_t count) = 0;
  virtual ssize_t pread(int fd, void* buf, size_t count, uint64_t offset) = 0;
  virtual ssize_t pwrite(int fd, const void* buf, size_t count, uint64_t offset) = 0;
  // lseek(2): the new position, or -1 with errno.
  virtual int64_t seek(int fd, int64_t offset, int whence) = 0;
  // fstat(2) reduced to the size: 0, or -1 with errno.
  virtual int file_size(int fd, uint64_t* size) = 0;
  // fstat(2) reduced to the kind of file: 1 for a regular file, 0 for any
  // other kind (FIFO, socket, character or block device, directory), -1
  // with errno. Open a path that must be a regular file with O_NONBLOCK
  // added, then ask here before reading: a FIFO is then never waited on.
  virtual int is_regular_file(int fd) = 0;
  virtual int fchmod(int fd, unsigned mode) = 0;
  // stat(2) reduced to existence: 0 when the path exists, -1 with errno.
  virtual int exists(const char* path) = 0;
  // unlink(2).
  virtual int unlink(const char* path) = 0;
  // sync(2): flush all file systems.
  virtual void sync_all() = 0;
  // flock(2) with LOCK_EX | LOCK_NB: an exclusive advisory lock on the file
  // behind the handle, held by the open file description until that handle
  // is closed (other handles of the same file, opened and closed meanwhile,
  // do not release it). 0, or -1 with errno (EWOULDBLOCK: another open file
  // description holds it, in this process or another).
  virtual int lock_exclusive(int fd) = 0;
  // stat(2) reduced to the mode of the file `path` names (symbolic links
  // followed): 0 with *mode its st_mode (file type and permission bits),
  // or -1 with errno.
  virtual int file_mode(const char* path, unsigned* mode) = 0;
  // The names in a directory (without "." and ".."), sorted bytewise.
  // 0, or -1 with errno (ENOENT when the directory does not exist).
  virtual int list_dir(const char* dir, std::vector<std::string>* names) = 0;

  // ---- MTD driver requests (handle from open) -------------------------
  // MEMGETINFO: 0, or -1 with errno.
  virtual int mtd_get_info(int fd, MtdInfo* info) = 0;
  // MEMGETBADBLOCK: above 0 bad, 0 good, -1 with errno on failure (also at
  // or past the device end).
  virtual int mtd_get_bad_block(int fd, uint64_t offset) = 0;
  // MEMUNLOCK, MEMERASE, MEMLOCK: 0, or -1 with errno.
  virtual int mtd_unlock(int fd, const EraseRange& range) = 0;
  virtual int mtd_erase(int fd, const EraseRange& range) = 0;
  virtual int mtd_lock(int fd, const EraseRange& range) = 0;

  // ---- Shell commands --------------------------------------------------
  // Runs the command through the system shell and waits for it. Returns
  // its exit status (0..255; 128 + signal number when it was killed), or
  // -1 with errno when the shell could not be started. The program's own
  // pending output is flushed first, so lines keep their order; standard
  // output and standard error whose reader is gone are abandoned first,
  // and the command runs with SIGPIPE ignored (outputs.h).
  int run_command(const char* command);
  // Runs the command with its standard output connected to a pipe and
  // hands the output to `on_piece` the way fgets with a 1024-byte buffer
  // would: each piece is one line with its line end, or at most 1023 bytes
  // of a longer line. Reading stops early when `on_piece` returns false;
  // then the pipe is closed. Returns -1 with errno when the pipe could not
  // be started, otherwise the command's exit status.
  int read_command_output(const char* command,
                          const std::function<bool(const char* piece)>& on_piece);

  // ---- Programs under a time limit -------------------------------------
  // Runs the program file `path` by itself: no shell, no arguments, the
  // program's environment and working directory, standard input from
  // /dev/null, standard output and standard error together into one pipe
  // whose bytes go to `on_output` as they come, in a process group of its
  // own, and none of the program's other descriptors open in it. When it
  // has not ended `limit_us` after its start, its process group is killed
  // (SIGKILL) and the run counts as timed out; when it ends in time, what
  // its process group still runs is killed too, so nothing it started is
  // left behind. A file that cannot be executed ends the run with status
  // 126 (127 when it or its interpreter does not exist) after one line
  // "cannot execute: <reason>" on its output. 0 with *run filled, or -1
  // with errno when the program could not be started (no pipe, no
  // process). The program's own pending output is flushed first.
  int run_program(const char* path, uint64_t limit_us,
                  const std::function<void(const char* data, size_t size)>& on_output,
                  ProgramRun* run);

  // ---- Mount table -----------------------------------------------------
  // Reads the mount directories of a mount table ("/proc/mounts") in
  // order. 0, or -1 with errno when the table cannot be opened.
  virtual int read_mount_dirs(const char* table, std::vector<std::string>* dirs) = 0;
  // umount(2): 0, or -1 with errno.
  virtual int umount(const char* dir) = 0;

  // ---- I2C bus (handle from open) --------------------------------------
  // ioctl(2) with an integer argument: the driver's result.
  virtual int i2c_request(int fd, unsigned long request, unsigned long value) = 0;
  // One-byte read: on entry *byte holds the register address, on success
  // the register's content. Returns what read(2) returns.
  virtual ssize_t i2c_read_byte(int fd, uint8_t* byte) = 0;

  // ---- Physical memory (handle from open("/dev/mem", O_RDWR | O_SYNC)) -
  static constexpr size_t kPageSize = 4096;
  // Maps the page of physical memory at `phys` (page aligned), readable,
  // writable and shared. The mapped address, or nullptr with errno.
  virtual void* map_phys_page(int fd, uint64_t phys) = 0;
  virtual int unmap_phys_page(void* base) = 0;
  // One 32-bit access of device memory at `offset` within a mapped page.
  virtual uint32_t read32(void* base, uint32_t offset) = 0;
  virtual void write32(void* base, uint32_t offset, uint32_t value) = 0;

  // ---- Time --------------------------------------------------------------
  virtual void sleep_us(uint64_t microseconds) = 0;
  // A monotonic clock in microseconds (any origin), for durations and
  // rates. The virtual camera's clock is fake: see sim_platform.h.
  virtual uint64_t monotonic_us() = 0;

  // ---- The program's own standard streams -------------------------------
  // Reads up to `count` bytes of the program's standard input (a pipe, a
  // socket or a file), waiting at most `timeout_us` for the first of them:
  // the bytes read, 0 at the end of the input, -1 with errno (ETIMEDOUT
  // when nothing came in time; EIO, ECONNRESET, ... as read(2)).
  virtual ssize_t read_input(void* buf, size_t count, uint64_t timeout_us) = 0;
  // True when standard error is a terminal.
  bool stderr_is_terminal();
  // Sends what the program and its shell commands write to standard output
  // to /dev/null until restore_stdout(), so that one document can be
  // written there at the end. 0, or -1 with errno (nothing changed).
  int hold_stdout();
  // Sends what goes to standard output to standard error instead, until
  // restore_stdout(), so that standard output carries only what follows.
  // 0, or -1 with errno (nothing changed). Like hold_stdout(), whose place
  // it takes when that is in effect (restore_stdout() then goes back to the
  // real standard output).
  int stdout_to_stderr();
  // Undoes hold_stdout() or stdout_to_stderr() (nothing when neither is in
  // effect).
  void restore_stdout();
  // True when the program's descriptor `fd` (its own, not a handle of
  // open()) is open for writing.
  bool fd_open_for_writing(int fd);
  // Lines to one of the program's descriptors that never wait for the
  // reader, and what becomes of an output whose reader is gone: outputs.h.

 protected:
  virtual int do_run_command(const char* command) = 0;
  virtual int do_read_command_output(const char* command,
                                     const std::function<bool(const char* piece)>& on_piece) = 0;
  virtual int do_run_program(const char* path, uint64_t limit_us,
                             const std::function<void(const char* data, size_t size)>& on_output,
                             ProgramRun* run) = 0;
};

// For implementations: the names in a host directory (without "." and
// ".."), sorted bytewise. 0, or -1 with errno.
int list_host_dir(const char* path, std::vector<std::string>* names);

// The platform the program runs on, as platform_start() (or a test's
// fixture) installed it. Only the program's entry asks for it, to hand it
// to the run; everything else is handed a Platform.
Platform& platform();
// Replaces the installed platform (tests); returns the previous one.
Platform* set_platform(Platform* p);

// Prepares the build's platform, and guards the program's outputs
// (guard_outputs, outputs.h). Called first thing by main. Returns 0, or
// the exit status with which the program must stop at once (after the
// platform printed why).
int platform_start();

}  // namespace upd

// The virtual camera: a Platform that plays a whole camera inside one
// directory (the root). The contract of that directory is docs/virtual-camera.md.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim_faults.h"

namespace upd {

// One piece of the standard input that a test feeds the program: a pause
// of `pause_us` on the fake clock, then `bytes`; or, with `error` set, a
// read that fails with that errno (the writer gone: ECONNRESET, EPIPE).
struct SimInputPiece {
  uint64_t pause_us = 0;
  std::string bytes;
  int error = 0;
};

class SimPlatform : public Platform {
 public:
  // A camera rooted at `root` (a directory). Fault injection is read from
  // ROOT/sim/faults.
  explicit SimPlatform(std::string root);
  ~SimPlatform() override;

  const std::string& root() const;
  // The host path that a camera path stands for: absolute paths re-rooted
  // inside the root, relative ones left as they are.
  std::string host_path(const char* path) const;
  // Total microseconds the program asked to sleep.
  uint64_t slept_us() const;
  // The fake monotonic clock: the time slept, plus the time commands took
  // (delay= fault rules), plus kClockTickUs for every earlier reading of
  // the clock, so durations and rates are the same on
  // every run and no test waits.
  static constexpr uint64_t kClockTickUs = 1000;
  // Re-reads ROOT/sim/faults and clears the flash operation counter.
  void reload_faults();
  // Flash operations attempted since the last reload (MTD writes, MEMERASE
  // requests, blocks erased by the flash_erase command).
  uint64_t flash_ops() const;
  // The slave address last selected on an I2C handle (0 before any).
  unsigned long i2c_slave() const;
  // Every value written to the MDIO control register, in order.
  std::vector<uint32_t> mdio_control_writes() const;
  // Makes `pieces` the program's standard input, read in order and ended
  // after the last one. A read returns at most the rest of one piece; a
  // pause longer than the reader's time limit ends that read with
  // ETIMEDOUT after the limit, on the fake clock (the rest of the pause
  // stays for the next read). Without pieces fed, read_input reads the
  // host's standard input.
  void feed_input(std::vector<SimInputPiece> pieces);

  // Platform (see platform.h).
  int open(const char* path, int flags, unsigned mode) override;
  int close(int fd) override;
  ssize_t read(int fd, void* buf, size_t count) override;
  ssize_t write(int fd, const void* buf, size_t count) override;
  ssize_t pread(int fd, void* buf, size_t count, uint64_t offset) override;
  ssize_t pwrite(int fd, const void* buf, size_t count, uint64_t offset) override;
  int64_t seek(int fd, int64_t offset, int whence) override;
  int file_size(int fd, uint64_t* size) override;
  int is_regular_file(int fd) override;
  int fchmod(int fd, unsigned mode) override;
  int exists(const char* path) override;
  int file_mode(const char* path, unsigned* mode) override;
  int list_dir(const char* dir, std::vector<std::string>* names) override;
  int unlink(const char* path) override;
  void sync_all() override;
  int lock_exclusive(int fd) override;
  int mtd_get_info(int fd, MtdInfo* info) override;
  int mtd_get_bad_block(int fd, uint64_t offset) override;
  int mtd_unlock(int fd, const EraseRange& range) override;
  int mtd_erase(int fd, const EraseRange& range) override;
  int mtd_lock(int fd, const EraseRange& range) override;
  int read_mount_dirs(const char* table, std::vector<std::string>* dirs) override;
  int umount(const char* dir) override;
  int i2c_request(int fd, unsigned long request, unsigned long value) override;
  ssize_t i2c_read_byte(int fd, uint8_t* byte) override;
  void* map_phys_page(int fd, uint64_t phys) override;
  int unmap_phys_page(void* base) override;
  uint32_t read32(void* base, uint32_t offset) override;
  void write32(void* base, uint32_t offset, uint32_t value) override;
  void sleep_us(uint64_t microseconds) override;
  uint64_t monotonic_us() override;
  ssize_t read_input(void* buf, size_t count, uint64_t timeout_us) override;

 protected:
  int do_run_command(const char* command) override;
  int do_read_command_output(const char* command,
                             const std::function<bool(const char* piece)>& on_piece) override;
  // A program file is a script of the shell: sim_program.cpp.
  int do_run_program(const char* path, uint64_t limit_us,
                     const std::function<void(const char* data, size_t size)>& on_output,
                     ProgramRun* run) override;

 private:
  struct State;
  struct Handle;
  Handle* handle(int fd);
  int fail(const FaultRule* rule, int default_errno);
  bool flash_op_allowed();
  // Carries out the file changes due before a read of `path` (read_of
  // true) or before the flash operation just counted.
  void apply_file_changes(const std::string& path, bool read_of);
  void append_log(const char* file, const std::string& line);
  ssize_t transfer(int fd, const char* op, void* rbuf, const void* wbuf, size_t count,
                   int64_t offset);
  ssize_t mtd_transfer(Handle& h, void* rbuf, const void* wbuf, size_t count, uint64_t offset,
                       const char* op);
  int execute(const char* op, const char* command, std::string* out);
  int run_segment(const std::string& segment, std::string* out);
  // Runs the lines of a program file (a script) until its end, an "exit"
  // or `limit_us` of delays since `delayed_from` (then *killed is set); its
  // status.
  int run_script(const std::string& text, uint64_t delayed_from, uint64_t limit_us,
                 const std::function<void(const char* data, size_t size)>& on_output,
                 bool* killed);
  int run_simple(const std::vector<std::string>& argv, const std::string& in, std::string* out);
  int flash_erase_command(const std::vector<std::string>& argv);
  // The reboot command: boots the camera as its boot loader would
  // (bootenv::choose on /dev/mtd1 and /dev/mtd2) and sets /proc/cmdline to
  // the booted "bootargs". 0, or 1 when the environment devices are missing
  // or not both NAND or both NOR.
  int reboot_camera();

  std::unique_ptr<State> s_;
};

}  // namespace upd

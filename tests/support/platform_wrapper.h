// A Platform that hands every request to another one. A platform that
// changes or watches a few requests (recording what the program asks,
// making one request fail) derives from it and overrides only those; the
// rest reach the wrapped platform unchanged.
#pragma once

#include "platform/platform.h"

namespace upd {

class PlatformWrapper : public Platform {
 public:
  // `wrapped` must outlive the wrapper.
  explicit PlatformWrapper(Platform& wrapped) : wrapped_(&wrapped) {}
  PlatformWrapper(const PlatformWrapper&) = delete;
  PlatformWrapper& operator=(const PlatformWrapper&) = delete;

  // The platform every request goes to.
  virtual Platform& wrapped() const { return *wrapped_; }

  int open(const char* path, int flags, unsigned mode) override {
    return wrapped().open(path, flags, mode);
  }
  int close(int fd) override { return wrapped().close(fd); }
  ssize_t read(int fd, void* buf, size_t count) override { return wrapped().read(fd, buf, count); }
  ssize_t write(int fd, const void* buf, size_t count) override {
    return wrapped().write(fd, buf, count);
  }
  ssize_t pread(int fd, void* buf, size_t count, uint64_t offset) override {
    return wrapped().pread(fd, buf, count, offset);
  }
  ssize_t pwrite(int fd, const void* buf, size_t count, uint64_t offset) override {
    return wrapped().pwrite(fd, buf, count, offset);
  }
  int64_t seek(int fd, int64_t offset, int whence) override {
    return wrapped().seek(fd, offset, whence);
  }
  int file_size(int fd, uint64_t* size) override { return wrapped().file_size(fd, size); }
  int is_regular_file(int fd) override { return wrapped().is_regular_file(fd); }
  int fchmod(int fd, unsigned mode) override { return wrapped().fchmod(fd, mode); }
  int exists(const char* path) override { return wrapped().exists(path); }
  int unlink(const char* path) override { return wrapped().unlink(path); }
  void sync_all() override { wrapped().sync_all(); }
  int lock_exclusive(int fd) override { return wrapped().lock_exclusive(fd); }
  int file_mode(const char* path, unsigned* mode) override { return wrapped().file_mode(path, mode); }
  int list_dir(const char* d, std::vector<std::string>* n) override { return wrapped().list_dir(d, n); }
  int mtd_get_info(int fd, MtdInfo* info) override { return wrapped().mtd_get_info(fd, info); }
  int mtd_get_bad_block(int fd, uint64_t offset) override {
    return wrapped().mtd_get_bad_block(fd, offset);
  }
  int mtd_unlock(int fd, const EraseRange& range) override { return wrapped().mtd_unlock(fd, range); }
  int mtd_erase(int fd, const EraseRange& range) override { return wrapped().mtd_erase(fd, range); }
  int mtd_lock(int fd, const EraseRange& range) override { return wrapped().mtd_lock(fd, range); }
  int read_mount_dirs(const char* table, std::vector<std::string>* dirs) override {
    return wrapped().read_mount_dirs(table, dirs);
  }
  int umount(const char* dir) override { return wrapped().umount(dir); }
  int i2c_request(int fd, unsigned long request, unsigned long value) override {
    return wrapped().i2c_request(fd, request, value);
  }
  ssize_t i2c_read_byte(int fd, uint8_t* byte) override { return wrapped().i2c_read_byte(fd, byte); }
  void* map_phys_page(int fd, uint64_t phys) override { return wrapped().map_phys_page(fd, phys); }
  int unmap_phys_page(void* base) override { return wrapped().unmap_phys_page(base); }
  uint32_t read32(void* base, uint32_t offset) override { return wrapped().read32(base, offset); }
  void write32(void* base, uint32_t offset, uint32_t value) override {
    wrapped().write32(base, offset, value);
  }
  void sleep_us(uint64_t microseconds) override { wrapped().sleep_us(microseconds); }
  uint64_t monotonic_us() override { return wrapped().monotonic_us(); }
  ssize_t read_input(void* buf, size_t count, uint64_t timeout_us) override {
    return wrapped().read_input(buf, count, timeout_us);
  }

 protected:
  // Through the wrapped platform's public entry points: they flush the
  // program's output once more, which changes nothing.
  int do_run_command(const char* command) override { return wrapped().run_command(command); }
  int do_read_command_output(const char* command,
                             const std::function<bool(const char* piece)>& on_piece) override {
    return wrapped().read_command_output(command, on_piece);
  }
  int do_run_program(const char* path, uint64_t limit_us,
                     const std::function<void(const char* data, size_t size)>& on_output,
                     ProgramRun* run) override {
    return wrapped().run_program(path, limit_us, on_output, run);
  }

 protected:
  // For a wrapper whose wrapped() finds its platform by itself.
  PlatformWrapper() = default;

 private:
  Platform* wrapped_ = nullptr;
};

// Hands every request to the platform in force when it is made (platform()),
// whichever one a test has installed by then.
class CurrentPlatform : public PlatformWrapper {
 public:
  CurrentPlatform() = default;
  Platform& wrapped() const override { return platform(); }
};

}  // namespace upd

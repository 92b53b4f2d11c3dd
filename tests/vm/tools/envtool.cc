// envtool: the VM tests' view of the boot environment, built from the
// project's own environment store and CRC-32 on the camera platform.
//
//   envtool set NAME=VALUE...   load the environment, then hs_setenv each
//   envtool get NAME            print the value (status 1 when missing)
//   envtool check               both copies: CRC valid?, flag byte, equal data
//   envtool hold FILE           another writer: flock /dev/mtd1 (a handle of
//                               its own, straight through the system call),
//                               create FILE, then wait until killed
//
// (Named .cc so that the unit-test glob does not take it into update_tests.)
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "env/env_store.h"
#include "platform/platform.h"

namespace {

int cmd_set(int argc, char** argv) {
  if (upd::hs_env_load() != 0) return 1;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "envtool: want NAME=VALUE, got %s\n", argv[i]);
      return 2;
    }
    if (upd::hs_setenv(arg.substr(0, eq).c_str(), arg.substr(eq + 1).c_str()) != 0) {
      std::fprintf(stderr, "envtool: hs_setenv %s failed\n", arg.substr(0, eq).c_str());
      return 1;
    }
  }
  return 0;
}

int cmd_get(const char* name) {
  if (upd::hs_env_load() != 0) return 1;
  const char* value = upd::hs_getenv(name);
  if (value == nullptr) return 1;
  std::printf("%s\n", value);
  return 0;
}

bool read_copy(const char* path, std::vector<uint8_t>* image) {
  image->assign(upd::kEnvCopySize, 0);
  const int fd = upd::platform().open(path, O_RDONLY);
  if (fd < 0) {
    std::printf("cannot open %s\n", path);
    return false;
  }
  const ssize_t got = upd::platform().pread(fd, image->data(), image->size(), 0);
  upd::platform().close(fd);
  if (got != static_cast<ssize_t>(image->size())) {
    std::printf("short read on %s\n", path);
    return false;
  }
  return true;
}

int cmd_check() {
  const char* paths[2] = {"/dev/mtd1", "/dev/mtd2"};
  std::vector<uint8_t> copies[2];
  bool all_read = true;
  for (int i = 0; i < 2; ++i) {
    if (!read_copy(paths[i], &copies[i])) {
      all_read = false;
      continue;
    }
    const std::vector<uint8_t>& c = copies[i];
    const uint32_t stored = static_cast<uint32_t>(c[0]) | static_cast<uint32_t>(c[1]) << 8 |
                            static_cast<uint32_t>(c[2]) << 16 | static_cast<uint32_t>(c[3]) << 24;
    const uint32_t computed = upd::crc32(0, c.data() + upd::kEnvHeaderSize, upd::kEnvDataSize);
    std::printf("copy %d %s crc=%s flag=%u\n", i, paths[i], stored == computed ? "ok" : "bad",
                static_cast<unsigned>(c[4]));
  }
  if (!all_read) return 1;
  const bool equal = std::memcmp(copies[0].data(), copies[1].data(), 4) == 0 &&
                     std::memcmp(copies[0].data() + upd::kEnvHeaderSize,
                                 copies[1].data() + upd::kEnvHeaderSize, upd::kEnvDataSize) == 0;
  std::printf("data %s\n", equal ? "equal" : "differ");
  return 0;
}

int cmd_hold(const char* ready) {
  const int fd = ::open("/dev/mtd1", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::perror("envtool: hold /dev/mtd1");
    return 1;
  }
  const int r = ::open(ready, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (r >= 0) ::close(r);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const int status = upd::platform_start();
  if (status != 0) return status;
  if (argc >= 2 && std::strcmp(argv[1], "set") == 0) return cmd_set(argc, argv);
  if (argc == 3 && std::strcmp(argv[1], "get") == 0) return cmd_get(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "check") == 0) return cmd_check();
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) return cmd_hold(argv[2]);
  std::fprintf(stderr, "usage: envtool set NAME=VALUE... | get NAME | check | hold FILE\n");
  return 2;
}

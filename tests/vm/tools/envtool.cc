// envtool: the VM tests' own view of the boot environment on the real
// flash. It reads and lays out copies with the virtual camera's boot loader
// code (src/platform/sim/boot_loader_env.cpp, built into it), never with
// the program's environment store, so what the program committed is judged
// by an independent reading.
//
//   envtool get NAME             the value the boot loader sees (status 1
//                                when missing)
//   envtool check                both copies: CRC valid?, flag byte, equal data
//   envtool encode DIR NAME=VALUE...
//                                the booted entries with these variables
//                                replaced or added (at the end), laid out as
//                                DIR/env1.bin and DIR/env2.bin with the flags
//                                a commit leaves (NAND: the copy a boot takes
//                                counts N+2, the other N+1); the caller
//                                erases and writes them with mtd-utils
//   envtool boot DIR             one boot as the boot loader makes it: when a
//                                slot is on trial, the boot counted and the
//                                environment saved the boot loader's way (only
//                                the copy that is not current, with the next
//                                counter value) as DIR/save.bin, and
//                                "save DEVICE" printed for the caller to erase
//                                and write; "not counted" otherwise; then
//                                "bootargs ..." (the kernel's command line)
//   envtool hold FILE            another writer: flock /dev/mtd1 (a handle of
//                                its own, straight through the system call),
//                                create FILE, then wait until killed
//
// The environment devices are /dev/mtd1 and /dev/mtd2; their flash type
// comes from /sys/class/mtd/mtdN/type.
// (Named .cc so that the unit-test glob does not take it into update_tests.)
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/boot_loader_env.h"

namespace {

using upd::bootenv::Copy;

const char* const kDevices[2] = {"/dev/mtd1", "/dev/mtd2"};
const char* const kTypeFiles[2] = {"/sys/class/mtd/mtd1/type", "/sys/class/mtd/mtd2/type"};

bool read_bytes(const char* path, size_t limit, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(limit, '\0');
  in.read(out->data(), static_cast<std::streamsize>(limit));
  out->resize(static_cast<size_t>(in.gcount()));
  return true;
}

uint8_t device_type(int i) {
  std::string text;
  if (!read_bytes(kTypeFiles[i], 64, &text)) return upd::bootenv::kNand;
  return text.rfind("nor", 0) == 0 ? upd::bootenv::kNor : upd::bootenv::kNand;
}

struct Flash {
  std::string bytes[2];
  Copy copies[2];
  uint8_t types[2] = {};
  int choice = -2;
};

bool read_flash(Flash* f) {
  for (int i = 0; i < 2; ++i) {
    if (!read_bytes(kDevices[i], upd::bootenv::kCopyBytes, &f->bytes[i]) ||
        f->bytes[i].size() != upd::bootenv::kCopyBytes) {
      std::printf("cannot read %s\n", kDevices[i]);
      return false;
    }
    f->copies[i] = upd::bootenv::read_copy(f->bytes[i]);
    f->types[i] = device_type(i);
  }
  f->choice = upd::bootenv::choose(f->copies[0], f->types[0], f->copies[1], f->types[1]);
  return true;
}

int cmd_get(const char* name) {
  Flash f;
  if (!read_flash(&f)) return 1;
  const std::optional<std::string> value = upd::bootenv::value_of(
      upd::bootenv::booted_entries(f.copies[0], f.copies[1], f.choice), name);
  if (!value) return 1;
  std::printf("%s\n", value->c_str());
  return 0;
}

int cmd_check() {
  Flash f;
  if (!read_flash(&f)) return 1;
  for (int i = 0; i < 2; ++i) {
    std::printf("copy %d %s crc=%s flag=%u\n", i, kDevices[i], f.copies[i].crc_ok ? "ok" : "bad",
                unsigned{f.copies[i].flag});
  }
  // The CRC and the whole data area; the flag bytes differ by design.
  const bool equal = f.bytes[0].compare(0, 4, f.bytes[1], 0, 4) == 0 &&
                     f.bytes[0].compare(upd::bootenv::kTextAt, std::string::npos, f.bytes[1],
                                        upd::bootenv::kTextAt, std::string::npos) == 0;
  std::printf("data %s\n", equal ? "equal" : "differ");
  return 0;
}

int cmd_encode(const std::string& dir, int count, char** vars) {
  Flash f;
  if (!read_flash(&f)) return 1;
  if (f.choice == -2) {
    std::fprintf(stderr, "envtool: the environment devices are not both NAND or both NOR\n");
    return 1;
  }
  std::vector<std::string> entries =
      upd::bootenv::booted_entries(f.copies[0], f.copies[1], f.choice);
  for (int i = 0; i < count; ++i) {
    const std::string var = vars[i];
    const size_t eq = var.find('=');
    if (eq == 0 || eq == std::string::npos) {
      std::fprintf(stderr, "envtool: want NAME=VALUE, got %s\n", vars[i]);
      return 2;
    }
    const std::string prefix = var.substr(0, eq + 1);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->compare(0, prefix.size(), prefix) == 0) {
        entries.erase(it);
        break;
      }
    }
    entries.push_back(var);
  }
  // The copy a boot takes now stays the newer one (copy 0 when none is).
  const int current = f.choice < 0 ? 0 : f.choice;
  uint8_t flags[2];
  if (f.types[0] == upd::bootenv::kNor) {
    flags[current] = 0;
    flags[1 - current] = 1;
  } else {
    const uint8_t n = f.choice < 0 ? 0 : f.copies[current].flag;
    flags[1 - current] = static_cast<uint8_t>(n + 1);
    flags[current] = static_cast<uint8_t>(n + 2);
  }
  for (int i = 0; i < 2; ++i) {
    const std::optional<std::string> copy = upd::bootenv::make_copy(entries, flags[i]);
    if (!copy) {
      std::fprintf(stderr, "envtool: the variables do not fit a copy\n");
      return 1;
    }
    const std::string path = dir + "/env" + std::to_string(i + 1) + ".bin";
    std::ofstream out(path, std::ios::binary);
    out.write(copy->data(), static_cast<std::streamsize>(copy->size()));
    if (!out.flush()) {
      std::fprintf(stderr, "envtool: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

int cmd_boot(const std::string& dir) {
  Flash f;
  if (!read_flash(&f)) return 1;
  if (f.choice < 0 || f.types[0] != upd::bootenv::kNand || f.types[1] != upd::bootenv::kNand) {
    std::fprintf(stderr, "envtool: boot wants two NAND copies and a valid one\n");
    return 1;
  }
  const upd::bootenv::BootRun run =
      upd::bootenv::boot_once(upd::bootenv::booted_entries(f.copies[0], f.copies[1], f.choice));
  if (run.counted) {
    const int other = 1 - f.choice;
    const auto next = static_cast<uint8_t>(f.copies[f.choice].flag + 1);
    const std::optional<std::string> copy = upd::bootenv::make_copy(run.saved, next);
    const std::string path = dir + "/save.bin";
    std::ofstream out(path, std::ios::binary);
    if (!copy || !out.write(copy->data(), static_cast<std::streamsize>(copy->size())).flush()) {
      std::fprintf(stderr, "envtool: cannot lay out %s\n", path.c_str());
      return 1;
    }
    std::printf("save %s\n", kDevices[other]);
  } else {
    std::printf("not counted\n");
  }
  std::printf("bootargs %s\n", run.bootargs.c_str());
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
  if (argc == 3 && std::strcmp(argv[1], "get") == 0) return cmd_get(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "check") == 0) return cmd_check();
  if (argc >= 3 && std::strcmp(argv[1], "encode") == 0) return cmd_encode(argv[2], argc - 3, argv + 3);
  if (argc == 3 && std::strcmp(argv[1], "boot") == 0) return cmd_boot(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) return cmd_hold(argv[2]);
  std::fprintf(stderr, "usage: envtool get NAME | check | encode DIR NAME=VALUE... | boot DIR | hold FILE\n");
  return 2;
}

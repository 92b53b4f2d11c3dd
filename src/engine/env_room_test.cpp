// The environment's room and env2's geometry are proven before an update
// erases anything: a run whose commits (firmware records, the product
// identity, the switching commit) would not fit, or whose second copy
// cannot take a commit, is refused with the code and message of the commit
// that would fail; one that fits goes through. The camera's flash and its
// environment are judged with the boot loader's own reading.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/run.h"
#include "support/cli_fixture.h"
#include "support/preflight_fixture.h"
#include "support/update_run_fixture.h"

namespace upd::test {
namespace {

// The bytes of the data area: the copy less its CRC and flag byte.
constexpr size_t kDataArea = bootenv::kCopyBytes - bootenv::kTextAt;
// The codes of a failed record commit of the bootloader and of the AI
// partition, and of the switching commit.
constexpr int kBootloaderRecordFailed = 0x111;
constexpr int kAiRecordFailed = 0x91;
// The code of an incomplete mark that cannot be stored (slot 2's, as the
// kernel record's commit), and the mark's entry: it stands in the
// environment from before the first record commit to the switching commit,
// which removes it, so the last record commit is the fullest moment.
constexpr int kMarkFailed = 0x211;
const size_t kMarkEntry = std::string("slot_incomplete=2").size() + 1;

Output run_main(std::vector<std::string> args) {
  Argv a(std::move(args));
  return capture([&] { return update_main(platform(), a.argc(), a.argv()); });
}

// The bytes `entries` take in a data area: each entry and its NUL, then
// the NUL that closes the list.
size_t used_by(const std::vector<std::string>& entries) {
  size_t n = 1;
  for (const std::string& e : entries) n += e.size() + 1;
  return n;
}

// A filler entry of exactly `bytes` bytes with its NUL.
std::string filler(size_t bytes) { return "filler=" + std::string(bytes - 8, 'f'); }

// The camera of every case: slot 1 running, no record of the AI partition
// yet (the update's AI record commit adds one), the identity stored unless
// `identity_stored` is false (the pre-flight then stores it).
CameraSpec room_camera(bool identity_stored) {
  CameraSpec config = update_camera_spec(1);
  std::erase_if(config.env, [](const std::string& e) { return e.rfind("ai=", 0) == 0; });
  if (identity_stored) config.env.push_back("chipinfo=" + kPlainId);
  return config;
}

// Runs `update` with `args` on a camera built from `config` with the image of
// update_image_spec in place, after `before_run` (environment loaded).
struct RoomRun {
  Output r;
  std::vector<std::string> flash_ops;
  bool partitions_unchanged = false;  // every partition but env1 and env2
  std::vector<std::string> entries;   // env1 after the run, as the boot loader reads it
};
RoomRun run_update_on(const CameraSpec& config, const std::vector<std::string>& args,
                      const std::function<void(BootEnv&)>& before_run = [](BootEnv&) {}) {
  UpdateCamera cam(config);
  cam.put_image(update_image_spec());
  before_run(cam.env());
  std::vector<std::string> before;
  for (const auto& p : cam.config().parts) {
    if (p.name != "env1" && p.name != "env2") before.push_back(cam.device_bytes(p.name));
  }
  hs_env_release(cam.env());
  cam.clear_logs();
  RoomRun run;
  run.r = run_main(args);
  run.flash_ops = cam.flash_log();
  std::vector<std::string> after;
  for (const auto& p : cam.config().parts) {
    if (p.name != "env1" && p.name != "env2") after.push_back(cam.device_bytes(p.name));
  }
  run.partitions_unchanged = before == after;
  run.entries = parse_env_copy(cam.device_bytes("env1")).entries;
  return run;
}

// Whether every flash operation went to an environment copy.
bool only_env_ops(const std::vector<std::string>& ops, const CameraSpec& config) {
  UpdateCamera probe(config);
  for (const std::string& op : ops) {
    if (op.find(probe.device("env1") + " ") == std::string::npos &&
        op.find(probe.device("env2") + " ") == std::string::npos) {
      return false;
    }
  }
  return true;
}

// The data area bytes an update leaves in use on a camera with plenty of
// room. The records it replaces keep their length or get shorter (fixed
// hexadecimal fields, sizes of no more digits), the boot strings keep
// theirs, and its last record commit adds the AI record: its last state is
// its largest.
size_t used_after_update(const CameraSpec& config) {
  const RoomRun run = run_update_on(config, {"-u"});
  EXPECT_EQ(run.r.result, 0) << run.r.err;
  EXPECT_GT(used_by(run.entries), used_by(config.env));
  return used_by(run.entries);
}

struct RoomCase {
  const char* name;
  bool identity_stored;  // false: the pre-flight stores the identity first
  long free_at_end;      // free bytes the update's last record commit leaves (negative: short)
  bool full_at_start;    // no free byte before the run (free_at_end is ignored)
  int code;
  const char* overflowing;  // the variable whose commit would not fit
  const char* refusal;      // the line of the refused step after the overflow
};

TEST(EnvironmentRoom, UpdateFitsOrIsRefusedBeforeAnyErase) {
  const RoomCase cases[] = {
      {"exactly full", true, 0, false, 0, nullptr, nullptr},
      {"one byte to spare", true, 1, false, 0, nullptr, nullptr},
      {"one byte short", true, -1, false, kAiRecordFailed, "ai", "set firmware info  faild!\n"},
      {"full", true, 0, true, kMarkFailed, "slot_incomplete",
       "Error: cannot mark slot 2 incomplete; nothing of it erased\n"},
      {"identity to store, exactly full", false, 0, false, 0, nullptr, nullptr},
      {"identity to store, one byte short", false, -1, false, kAiRecordFailed, "ai",
       "set firmware info  faild!\n"},
  };
  for (const RoomCase& c : cases) {
    SCOPED_TRACE(c.name);
    CameraSpec config = room_camera(c.identity_stored);
    const size_t start = used_by(config.env);
    const size_t end = used_after_update(config);
    const size_t fill = c.full_at_start ? kDataArea - start
                                        : static_cast<size_t>(static_cast<long>(kDataArea) -
                                                              c.free_at_end -
                                                              static_cast<long>(end + kMarkEntry));
    config.env.push_back(filler(fill));
    const RoomRun run = run_update_on(config, {"-u"});
    EXPECT_EQ(run.r.result, c.code) << run.r.err;
    if (c.code == 0) {
      EXPECT_EQ(used_by(run.entries), kDataArea - static_cast<size_t>(c.free_at_end) - kMarkEntry);
      EXPECT_EQ(bootenv::value_of(run.entries, "bootargs"), bootargs_for_slot(2));
      continue;
    }
    EXPECT_NE(run.r.err.find(std::string("Error: environment overflow, \"") + c.overflowing +
                             "\" not changed\n" + c.refusal),
              std::string::npos)
        << run.r.err;
    EXPECT_TRUE(run.partitions_unchanged);
    // Only the pre-flight's store of the identity may have written, and
    // only to the environment.
    if (c.identity_stored) {
      EXPECT_EQ(run.flash_ops, std::vector<std::string>{});
    } else {
      EXPECT_TRUE(only_env_ops(run.flash_ops, config));
      EXPECT_EQ(bootenv::value_of(run.entries, "chipinfo"), kPlainId);
    }
    EXPECT_EQ(bootenv::value_of(run.entries, "bootargs"), bootargs_for_slot(1));
  }
}

// Large values set before the update (two setter commits): the update gets
// the room they leave, no more.
TEST(EnvironmentRoom, UpdateAfterLargeSetters) {
  const CameraSpec config = room_camera(true);
  const size_t end = used_after_update(config);
  for (const long free_at_end : {0L, -1L}) {
    SCOPED_TRACE("free at end " + std::to_string(free_at_end));
    // "serverip=" + value + NUL, then "ipaddr=" + 4000 bytes + NUL.
    const std::string second(4000, 's');
    const long second_entry = static_cast<long>(std::string("ipaddr=").size() + second.size() + 1);
    const long first_entry = static_cast<long>(kDataArea) - free_at_end -
                             static_cast<long>(end + kMarkEntry) - second_entry;
    const std::string first(static_cast<size_t>(first_entry) - std::string("serverip=").size() - 1,
                            'p');
    const RoomRun run = run_update_on(config, {"-u"}, [&](BootEnv& env) {
      ASSERT_EQ(hs_setenv(env, "serverip", first.c_str()), 0);
      ASSERT_EQ(hs_setenv(env, "ipaddr", second.c_str()), 0);
    });
    EXPECT_TRUE(bootenv::value_of(run.entries, "serverip") == first);
    if (free_at_end == 0) {
      EXPECT_EQ(run.r.result, 0) << run.r.err;
      EXPECT_EQ(used_by(run.entries), kDataArea - kMarkEntry);
      EXPECT_EQ(bootenv::value_of(run.entries, "bootargs"), bootargs_for_slot(2));
    } else {
      EXPECT_EQ(run.r.result, kAiRecordFailed) << run.r.err;
      EXPECT_NE(run.r.err.find("Error: environment overflow, \"ai\" not changed\n"
                               "set firmware info  faild!\n"),
                std::string::npos)
          << run.r.err;
      EXPECT_TRUE(run.partitions_unchanged);
      EXPECT_EQ(run.flash_ops, std::vector<std::string>{});
      EXPECT_EQ(bootenv::value_of(run.entries, "bootargs"), bootargs_for_slot(1));
    }
  }
}

struct GeometryCase {
  const char* name;
  uint32_t erasesize;          // env2's erase block
  std::vector<uint32_t> bad;   // env2's bad erase blocks
  bool refused;
};

// env2's geometry, whatever env1 says: an erase block under the copy that
// is bad refuses the run before any erase; smaller blocks, or a bad block
// beyond the copy, take the commits.
TEST(EnvironmentRoom, SecondCopyGeometry) {
  const GeometryCase cases[] = {
      {"same blocks", 524288, {}, false},
      {"smaller blocks", 131072, {}, false},
      {"smaller blocks, bad block beyond the copy", 131072, {4}, false},
      {"smaller blocks, second block bad", 131072, {1}, true},
      {"smaller blocks, last block under the copy bad", 131072, {3}, true},
      {"smaller blocks, third block bad", 131072, {2}, true},
  };
  for (const GeometryCase& c : cases) {
    SCOPED_TRACE(c.name);
    CameraSpec config = room_camera(true);
    config.part("env2")->erasesize = c.erasesize;
    config.part("env2")->bad = c.bad;
    const RoomRun run = run_update_on(config, {"-u"});
    if (!c.refused) {
      EXPECT_EQ(run.r.result, 0) << run.r.err;
      EXPECT_EQ(bootenv::value_of(run.entries, "bootargs"), bootargs_for_slot(2));
      continue;
    }
    EXPECT_EQ(run.r.result, kBootloaderRecordFailed) << run.r.err;
    EXPECT_NE(run.r.err.find("Too few good blocks within range\nError: can't write fw_env to "
                             "flash\nset firmware info  faild!\n"),
              std::string::npos)
        << run.r.err;
    EXPECT_EQ(run.flash_ops, std::vector<std::string>{});
    EXPECT_TRUE(run.partitions_unchanged);
  }
}

// A setter on a camera whose env2 cannot take the commit: refused, with
// nothing erased on either copy.
TEST(EnvironmentRoom, SetterRefusedWhenSecondCopyCannotTakeIt) {
  CameraSpec config = room_camera(true);
  config.part("env2")->erasesize = 131072;
  config.part("env2")->bad = {2};
  const RoomRun run = run_update_on(config, {"--pri_file", "boot.img"});
  EXPECT_EQ(run.r.result, -1) << run.r.err;
  EXPECT_EQ(run.r.err,
            "Too few good blocks within range\nError: can't write fw_env to flash\n"
            "update pri_file faild.\n");
  EXPECT_EQ(run.flash_ops, std::vector<std::string>{});
  EXPECT_EQ(bootenv::value_of(run.entries, "bootfile"), std::nullopt);
}

}  // namespace
}  // namespace upd::test

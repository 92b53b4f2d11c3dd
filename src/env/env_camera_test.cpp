// The environment that the virtual camera builder lays into env1 and env2.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "env/env_store.h"
#include "env/fw_records.h"
#include "platform/sim/camera_builder.h"
#include "support/capture.h"
#include "support/env_probe.h"
#include "support/sim_camera.h"
#include "support/test_util.h"
#include "platform/sim/boot_loader_env.h"

namespace upd::test {
namespace {

using Entries = std::vector<std::string>;

struct Loaded {
  int rc = -1;
  std::string err;
  int current = -1;
  Entries entries;
};

// Loads the environment of the current platform and lists it.
Loaded load_and_list() {
  Loaded l;
  BootEnv env(platform());
  // The lambda sets rc while stderr_of captures what the load prints, so err holds only the load's
  // messages, e.g. the bad-CRC warning.
  l.err = stderr_of([&] { l.rc = hs_env_load(env); });
  l.current = env_current_copy(env);
  const std::string out = stdout_of([&] { hs_printenv(env); });
  // Splits the printenv output on '\n'; each entry is one line without its newline, and empty
  // output gives no entries.
  for (size_t pos = 0; pos < out.size();) {
    const size_t nl = out.find('\n', pos);
    l.entries.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return l;
}

TEST(EnvCamera, DefaultCameraCarriesTheDefaultEnvironmentInBothCopies) {
  // The same expectations must hold whether the builder lays the environment into NAND (the
  // default) or into NOR.
  for (bool nor : {false, true}) {
    SCOPED_TRACE(nor);
    CameraSpec config;
    if (nor) config.use_nor_env();
    SimCamera cam(config);
    const Loaded l = load_and_list();
    EXPECT_EQ(l.rc, 0);
    EXPECT_EQ(l.err, "");
    EXPECT_EQ(l.current, 0);
    EXPECT_EQ(l.entries, bootenv::builtin_entries());
    // From offset 5 to the end of a copy both devices hold the same bytes; the first five bytes
    // are not compared.
    EXPECT_EQ(cam.device_bytes("env1", 5, kEnvCopySize - 5),
              cam.device_bytes("env2", 5, kEnvCopySize - 5));
    // The byte at offset 4 is the flag: 1 in env1 and 0 in env2, so env1 is the copy that loads as
    // current (current == 0).
    EXPECT_EQ(cam.device_bytes("env1", 4, 1), "\x01");
    EXPECT_EQ(cam.device_bytes("env2", 4, 1), std::string(1, '\0'));
    // Past the copy the builder leaves the device erased, so it reads as 0xFF.
    EXPECT_EQ(cam.device_bytes("env1", kEnvCopySize, 16), std::string(16, '\xFF'));
  }
}

TEST(EnvCamera, GivenVariablesAndRecordsAndErasedCopies) {
  CameraSpec config;
  // Entries are listed back in the given order, the record entry included, so l.entries must equal
  // config.env as written.
  config.env = {"bootargs=mem=64M ubi.mtd=fs1", "bootcmd=nand read 0x82000000 ker1",
              bootenv::record_entry("fs1", 0x2D030201, 1234, 0x07E70A1A)};
  {
    SimCamera cam(config);
    const Loaded l = load_and_list();
    EXPECT_EQ(l.rc, 0);
    EXPECT_EQ(l.entries, config.env);
    // A separate load on the camera's own environment feeds the partition table lookup; it is
    // released before the checks.
    hs_env_load(cam.env());
    part_table t;
    flprog_get_part_table(cam.env(), &t);
    hs_env_release(cam.env());
    EXPECT_STREQ(t.records[kPartFs1].name, "fs1");
    EXPECT_EQ(t.records[kPartFs1].size, 1234u);
    EXPECT_STREQ(t.bootcmd, "nand read 0x82000000 ker1");
  }
  // With both copies erased the CRC fails: the load still returns 0 and falls back to the default
  // environment after a warning.
  config.env_erased = true;
  SimCamera cam(config);
  const Loaded l = load_and_list();
  EXPECT_EQ(l.rc, 0);
  EXPECT_EQ(l.err, "Warning: Bad CRC, using default environment\n");
  // An entry with no '=' makes build_camera return -1 with a message instead of building a camera.
  config.env = {"not a variable"};
  config.env_erased = false;
  TempDir dir;
  std::string error;
  EXPECT_EQ(build_camera(dir.path(), config, &error), -1);
  EXPECT_EQ(error, "boot environment: an entry is not name=value or they do not fit");
}

TEST(EnvCamera, MkcameraWritesTheEnvironment) {
  TempDir dir;
  const RunResult r = run_program(
      MKCAMERA_BIN, {dir.path(), "--nor-env", "--env", "bootdelay=2", "--record",
                     "ker1=0x2d03020a,4096,0x07e50416"});
  ASSERT_EQ(r.status, 0) << r.err;
  SimPlatform sim(dir.path());
  // load_and_list reads through platform(), so the built directory is swapped in and the old
  // platform restored right after.
  Platform* old = set_platform(&sim);
  const Loaded l = load_and_list();
  set_platform(old);
  EXPECT_EQ(l.rc, 0);
  EXPECT_EQ(l.err, "");
  // A record lists as tab-separated name, ver, size and date fields with a trailing space, in the
  // hex given on the command line.
  EXPECT_EQ(l.entries,
            (Entries{"bootdelay=2", "ker1=name:ker1\tver:0x2d03020a\tsize:4096\tdate:0x07e50416 "}));
  // A record with two fields instead of three is a usage error: exit status 2.
  const RunResult bad = run_program(MKCAMERA_BIN, {dir.path(), "--record", "ker1=1,2"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "mkcamera: bad option: --record ker1=1,2\n");
}

// Two environments in one process, each on its own camera's platform: a
// change and a commit of one leave the other as it was, in memory and on
// its flash; a failed load of one is that one's alone.
TEST(EnvCamera, TwoEnvironmentsShareNothing) {
  SimCamera a;
  SimCamera b;
  BootEnv ea(a.sim());
  BootEnv eb(b.sim());
  ASSERT_EQ(hs_env_load(ea), 0);
  ASSERT_EQ(hs_env_load(eb), 0);
  // Snapshot of b's flash, compared after a's commit to show a's writes do not reach b's devices.
  const std::string b_env1 = b.device_bytes("env1");
  const std::string b_env2 = b.device_bytes("env2");

  // hs_setenv commits at once, so both of a's copies on flash must carry the new value with a
  // valid CRC.
  ASSERT_EQ(hs_setenv(ea, "bootdelay", "1"), 0);
  EXPECT_STREQ(hs_getenv(ea, "bootdelay"), "1");
  EXPECT_STREQ(hs_getenv(eb, "bootdelay"), "5");
  EXPECT_TRUE(b.device_bytes("env1") == b_env1);
  EXPECT_TRUE(b.device_bytes("env2") == b_env2);
  for (const char* part : {"env1", "env2"}) {
    const bootenv::Copy c = bootenv::read_copy(a.device_bytes(part, 0, bootenv::kCopyBytes));
    EXPECT_TRUE(c.crc_ok) << part;
    EXPECT_EQ(bootenv::value_of(c.entries, "bootdelay"), "1") << part;
  }

  // Deleting b's second device makes only eb's reload fail; eb then holds nothing, while ea keeps
  // its loaded state.
  std::filesystem::remove(b.path("/dev/mtd2"));
  int rc = 0;
  const std::string err = stderr_of([&] { rc = hs_env_load(eb); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, "Cannot access MTD device /dev/mtd2: No such file or directory\n");
  EXPECT_EQ(eb.load_failure(), "cannot access /dev/mtd2: No such file or directory");
  EXPECT_EQ(hs_getenv(eb, "bootdelay"), nullptr);
  EXPECT_EQ(ea.load_failure(), "");
  EXPECT_STREQ(hs_getenv(ea, "bootdelay"), "1");
}

}  // namespace
}  // namespace upd::test

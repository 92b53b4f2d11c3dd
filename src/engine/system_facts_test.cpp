/*
 * Tests the system facts through the EngineFixture platform, which serves files set with put,
 * injects faults, records the commands run and captures output.
 */
#include "engine/system_facts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/engine_fixture.h"

namespace upd::test {
namespace {

using SystemFacts = EngineFixture;

// The last two cases pin the 1023-byte read: 1012 x's plus the 11 bytes of "ubi.mtd=fs2" end at
// byte 1023 and are found; one more x leaves the final "2" unread.
TEST_F(SystemFacts, ActiveSlotFromKernelCommandLine) {
  struct Case {
    std::string cmdline;
    int slot;
  };
  const Case cases[] = {
      {"mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs\n", 1},
      {"mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs\n", 2},
      {"ubi.mtd=fs2 ubi.mtd=fs1\n", 1},  // fs1 is looked for first
      {"root=/dev/nfs nfsroot=10.0.0.1:/srv\n", -1},
      {"", -1},
      {std::string(1012, 'x') + "ubi.mtd=fs2", 2},   // ends at byte 1023
      {std::string(1013, 'x') + "ubi.mtd=fs2", -1},  // its last byte is not read
  };
  for (const Case& c : cases) {
    put("/proc/cmdline", c.cmdline);
    EXPECT_EQ(get_active_slot(platform()), c.slot) << c.cmdline;
  }
}

// No /proc/cmdline is put, so the open fails with ENOENT and the message goes to standard error.
TEST_F(SystemFacts, ActiveSlotWithoutCommandLine) {
  std::string out, err;
  int slot = 0;
  capture([&] { slot = get_active_slot(platform()); }, &out, &err);
  EXPECT_EQ(slot, -1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "open /proc/cmdline: No such file or directory\n");
}

// A partition list without "rsd", with a further partition whose name
// contains "fs1" ahead of the real one.
constexpr const char* kProcMtd =
    "dev:    size   erasesize  name\n"
    "mtd0: 00100000 00020000 \"uboot\"\n"
    "mtd1: 00080000 00020000 \"env1\"\n"
    "mtd2: 00080000 00020000 \"env2\"\n"
    "mtd3: 00400000 00020000 \"ker1\"\n"
    "mtd4: 00400000 00020000 \"ker2\"\n"
    "mtd11: 00100000 00020000 \"oldfs1\"\n"
    "mtd5: 02000000 00020000 \"fs1\"\n"
    "mtd6: 02000000 00020000 \"fs2\"\n"
    "mtd7: 00200000 00020000 \"cfg\"\n"
    "mtd8: 00200000 00020000 \"oem\"\n"
    "mtd10: 01000000 00020000 \"ai\"\n";

TEST_F(SystemFacts, MtdTableFromProcMtd) {
  put("/proc/mtd", kProcMtd);
  mtd_dev table[kPartCount];
  // The 0x55 fill shows that get_mtd_info itself clears and writes every field.
  std::memset(table, 0x55, sizeof(table));
  ASSERT_EQ(get_mtd_info(platform(), table), 0);
  // The sixth entry gets /dev/mtd11 because the "oldfs1" line comes first, and the entry that no
  // line names keeps a bare "/dev/".
  const char* const devs[kPartCount] = {"/dev/mtd0", "/dev/mtd1", "/dev/mtd2", "/dev/mtd3",
                                        "/dev/mtd4", "/dev/mtd11", "/dev/mtd6", "/dev/mtd7",
                                        "/dev/mtd8", "/dev/",      "/dev/mtd10"};
  for (int i = 0; i < kPartCount; ++i) {
    EXPECT_STREQ(table[i].dev, devs[i]) << i;
    EXPECT_STREQ(table[i].name, part_names[i]) << i;
  }
  std::string expected;
  for (const char* name : part_names) expected += std::string("cat /proc/mtd | grep ") + name + "\n";
  EXPECT_EQ(commands(), expected);
}

TEST_F(SystemFacts, MtdTableStopsWhenPipeCannotStart) {
  put("/proc/mtd", kProcMtd);
  // Three pipes start and the fourth fails, so entry 3 keeps its name but gets no device, and the
  // later entries stay zeroed.
  faults("popen * after=3 errno=EMFILE\n");
  mtd_dev table[kPartCount];
  std::memset(table, 0x55, sizeof(table));
  std::string out, err;
  int result = 0;
  capture([&] { result = get_mtd_info(platform(), table); }, &out, &err);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(err, "popen /proc/mtd: Too many open files\n");
  EXPECT_STREQ(table[2].dev, "/dev/mtd2");
  EXPECT_STREQ(table[3].dev, "");
  EXPECT_STREQ(table[3].name, "ker1");
  for (int i = 4; i < kPartCount; ++i) {
    EXPECT_STREQ(table[i].dev, "") << i;
    EXPECT_STREQ(table[i].name, "") << i;
  }
}

// A 63-character name is cut to 31 bytes in the callback, then to 26 after "/dev/": "mtd" and 23
// sevens.
TEST_F(SystemFacts, LongDeviceNameIsCut) {
  put("/proc/mtd", "mtd" + std::string(60, '7') + ": 00100000 00020000 \"uboot\"\n");
  mtd_dev table[kPartCount];
  ASSERT_EQ(get_mtd_info(platform(), table), 0);
  EXPECT_EQ(std::string(table[0].dev), "/dev/mtd" + std::string(23, '7'));
}

// One partition's device by its exact name, /proc/mtd read as a file: no
// command, nothing printed.
TEST_F(SystemFacts, MtdDeviceOfOnePartitionByItsExactName) {
  struct Case {
    std::string table;
    const char* name;
    int result;
    std::string dev;
  };
  // Twenty-six characters is the longest device name that fits; the "m"-prefixed case below goes
  // one over.
  const std::string long_dev = "mtd" + std::string(23, '7');  // "/dev/" + 26 characters
  // Exact quoted names reject "ker" and "ker2 ", lines without a colon or quotes are skipped, and
  // 70 KiB of newlines push the entry past the read limit.
  const Case cases[] = {
      {kProcMtd, "ker2", 0, "/dev/mtd4"},
      {kProcMtd, "fs1", 0, "/dev/mtd5"},  // not "oldfs1" before it
      {kProcMtd, "ai", 0, "/dev/mtd10"},
      {kProcMtd, "rsd", 1, ""},
      {kProcMtd, "ker", 1, ""},
      {"mtd4: 00400000 00020000 \"ker2\"", "ker2", 0, "/dev/mtd4"},  // no line end
      {"mtd4: 00400000 00020000 \"ker2 \"\nmtd9: 1 1 \"ker2\"\n", "ker2", 0, "/dev/mtd9"},
      {"mtd4: 00400000 00020000 \"ker2\"\nmtd9: 1 1 \"ker2\"\n", "ker2", 0, "/dev/mtd4"},  // the first
      {"mtd4: 00400000 00020000 ker2\n", "ker2", 1, ""},
      {"mtd4 00400000 00020000 \"ker2\"\n", "ker2", 1, ""},
      {long_dev + ": 1 1 \"ker2\"\n", "ker2", 0, "/dev/" + long_dev},
      {"m" + long_dev + ": 1 1 \"ker2\"\n", "ker2", 1, ""},  // would not fit: no device of that name
      {std::string(70 * 1024, '\n') + "mtd4: 1 1 \"ker2\"\n", "ker2", 1, ""},  // past what is read
      {"", "ker2", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + c.table.substr(0, 80));
    put("/proc/mtd", c.table);
    char dev[kMtdDevPathSize] = {};
    std::string out, err;
    int result = 0;
    capture([&] { result = find_mtd_dev(platform(), c.name, dev); }, &out, &err);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(std::string(dev), c.dev);  // untouched when not found
    EXPECT_EQ(out + err, "");
    EXPECT_EQ(commands(), "");
  }
  put("/proc/mtd", kProcMtd);
  // The errno of a failed open, or of a read failing after one good read, reaches the caller.
  faults("open /proc/mtd errno=EACCES\n");
  char dev[kMtdDevPathSize] = {};
  errno = 0;
  EXPECT_EQ(find_mtd_dev(platform(), "ker2", dev), -1);
  EXPECT_EQ(errno, EACCES);
  faults("read /proc/mtd after=1 errno=EIO\n");
  EXPECT_EQ(find_mtd_dev(platform(), "ker2", dev), -1);
  EXPECT_EQ(errno, EIO);
}

}  // namespace
}  // namespace upd::test

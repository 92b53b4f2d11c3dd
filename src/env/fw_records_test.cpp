/*
 * Tests of the record text format and parser, then of records and boot strings read from and
 * written to an environment on simulated flash devices. FwRecordsTest builds on EnvStoreFixture:
 * load_env prepares four devices, stores the given entries in one copy and loads it. The tests
 * then check values in memory, the listing after a fresh load, the flash operation log and what
 * went to stderr.
 */
#include "env/fw_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "env/env_store.h"
#include "support/capture.h"
#include "support/env_fixture.h"

namespace upd::test {
namespace {

using Entries = std::vector<std::string>;

TEST(FwRecord, FormatsVersionBeforeSize) {
  part_info info{};
  std::strcpy(info.name, "ker1");
  info.version = 0x2D03020A;
  info.size = 4096;
  info.date = 0x07E50416;
  char text[kFwRecordTextSize];
  fw_record_format(info, text);
  // Hex fields print in lower case with all eight digits, so the date keeps its leading zero. The
  // text ends in a space.
  EXPECT_STREQ(text, "name:ker1\tver:0x2d03020a\tsize:4096\tdate:0x07e50416 ");
  part_info back;
  // back is not initialised here; the parse zeroes it before filling it.
  fw_record_parse(text, &back);
  EXPECT_STREQ(back.name, "ker1");
  EXPECT_EQ(back.version, 0x2D03020Au);
  EXPECT_EQ(back.size, 4096u);
  EXPECT_EQ(back.date, 0x07E50416u);

  // The longest name still fits the buffer whole.
  std::memset(info.name, 'n', kPartNameSize - 1);
  info.name[kPartNameSize - 1] = '\0';
  info.version = info.size = info.date = 0xFFFFFFFF;
  fw_record_format(info, text);
  // 84 = "name:" (5) + 31 name characters + "\tver:0x" (7) + 8 digits + "\tsize:" (6) + 10 digits
  // + "\tdate:0x" (8) + 8 digits + the final space, well inside kFwRecordTextSize.
  EXPECT_EQ(std::strlen(text), 84u);
  // Offset 36 skips "name:" and the 31-character name.
  EXPECT_EQ(std::string(text).substr(36), "\tver:0xffffffff\tsize:4294967295\tdate:0xffffffff ");
}

TEST(FwRecord, ParsesLikeFormattedInput) {
  struct Case {
    const char* text;
    const char* name;
    uint32_t version, size, date;
  };
  // The cases in order check these points. Any blanks may separate fields, and hex is read in any
  // case and without leading zeros. Parsing stops after the version when the text ends. A size of
  // "x12" stops at size. "version:" does not match "ver:0x". "nam:" fails at once. A ninth hex
  // digit is left unread and then breaks "size:". A 35-character name is dropped, while 31
  // characters still fit.
  const Case cases[] = {
      {"name:fs1\tver:0x2d030201\tsize:100\tdate:0x07e70a1a ", "fs1", 0x2d030201, 100, 0x07e70a1a},
      {"name:  fs1 \t \tver:0x2D030201   size:100\n\tdate:0x7e70a1a", "fs1", 0x2d030201, 100,
       0x07e70a1a},
      {"name:fs1\tver:0x2d030201", "fs1", 0x2d030201, 0, 0},
      {"name:fs1\tver:0x2d030201\tsize:x12\tdate:0x1 ", "fs1", 0x2d030201, 0, 0},
      {"name:fs1\tversion:1", "fs1", 0, 0, 0},
      {"nam:fs1\tver:0x1\tsize:2\tdate:0x3 ", "", 0, 0, 0},
      {"", "", 0, 0, 0},
      {"name:fs1\tver:0x123456789\tsize:2", "fs1", 0x12345678, 0, 0},
      // A name longer than its field leaves the name empty, the rest parses.
      {"name:abcdefghijklmnopqrstuvwxyz0123456\tver:0x1\tsize:2\tdate:0x3 ", "", 1, 2, 3},
      {"name:abcdefghijklmnopqrstuvwxyz01234\tver:0x1", "abcdefghijklmnopqrstuvwxyz01234", 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    part_info info;
    // The 0x5A fill would show any field the parser did not reset.
    std::memset(&info, 0x5A, sizeof info);
    fw_record_parse(c.text, &info);
    EXPECT_STREQ(info.name, c.name);
    EXPECT_EQ(info.version, c.version);
    EXPECT_EQ(info.size, c.size);
    EXPECT_EQ(info.date, c.date);
  }
}

class FwRecordsTest : public EnvStoreFixture {
 protected:
  void load_env(const Entries& entries) {
    make_devices(4);
    put_copy(1, entries, 1);
    std::string err;
    ASSERT_EQ(load(&err), 0);
  }
};

TEST_F(FwRecordsTest, TableOfAnEnvironmentWithoutRecordsIsZero) {
  load_env({"bootdelay=1"});
  part_table t;
  // The 0x77 fill shows the whole table is cleared, padding included, before anything is read.
  std::memset(&t, 0x77, sizeof t);
  EXPECT_EQ(flprog_get_part_table(env(), &t), 0);
  part_table zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(&t, &zero, sizeof t), 0);
}

TEST_F(FwRecordsTest, TableHoldsRecordsAndWholeBootStrings) {
  const std::string args511(511, 'a');
  // 511 'a' fit their 512-byte field with the NUL; 512 'c' do not.
  load_env({"fs2=name:fs2\tver:0x2d030201\tsize:7\tdate:0x07e70a1a ", "bootargs=" + args511,
            "bootcmd=" + std::string(512, 'c'), "ai=name:ai\tver:0x1"});
  part_table t;
  EXPECT_EQ(flprog_get_part_table(env(), &t), 0);
  EXPECT_STREQ(t.records[kPartFs2].name, "fs2");
  EXPECT_EQ(t.records[kPartFs2].version, 0x2d030201u);
  EXPECT_EQ(t.records[kPartFs2].size, 7u);
  EXPECT_EQ(t.records[kPartFs2].date, 0x07e70a1au);
  EXPECT_STREQ(t.records[kPartAi].name, "ai");
  EXPECT_EQ(t.records[kPartAi].version, 1u);
  // fs1 has no variable, so its record stays all zero.
  EXPECT_STREQ(t.records[kPartFs1].name, "");
  EXPECT_EQ(std::string(t.bootargs), args511);
  EXPECT_STREQ(t.bootcmd, "");  // 512 characters do not fit: left empty, not cut
  EXPECT_STREQ(part_names[kPartUboot], "uboot");
  EXPECT_STREQ(part_names[kPartAi], "ai");
}

TEST_F(FwRecordsTest, RecordIsStoredUnderItsOwnName) {
  load_env({"bootdelay=1"});
  part_info info{};
  std::strcpy(info.name, "ker1");
  info.version = 0x2D03020A;
  info.size = 4096;
  info.date = 0x07E50416;
  ASSERT_EQ(flprog_set_part_info(env(), &info), 0);
  EXPECT_STREQ(hs_getenv(env(), "ker1"), "name:ker1\tver:0x2d03020a\tsize:4096\tdate:0x07e50416 ");
  // Releasing and loading again shows the record reached flash, not only memory.
  hs_env_release(env());
  std::string err;
  ASSERT_EQ(load(&err), 0);
  part_table t;
  flprog_get_part_table(env(), &t);
  // memcmp over the whole struct works because part_info has no padding and both sides start
  // zeroed.
  EXPECT_EQ(std::memcmp(&t.records[kPartKer1], &info, sizeof info), 0);

  // An all-zero record has an empty name and is refused.
  part_info nameless{};
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(flprog_set_part_info(env(), &nameless), -1); }),
            "Error: firmware record without a valid name\n");
}

// Boot strings: each written only when not empty, both in one commit.
TEST_F(FwRecordsTest, BootStringsAreCommittedOnce) {
  struct Case {
    const char* args;
    const char* cmd;
    Entries want;
    int commits;
  };
  // A changed variable ends up after the unchanged ones, bootargs before bootcmd. When both
  // strings are empty, nothing is committed.
  const Case cases[] = {
      {"", "", {"bootargs=old1", "bootcmd=old2", "x=1"}, 0},
      {"", "nand 2", {"bootargs=old1", "x=1", "bootcmd=nand 2"}, 1},
      {"root=6", "", {"bootcmd=old2", "x=1", "bootargs=root=6"}, 1},
      {"root=6", "nand 2", {"x=1", "bootargs=root=6", "bootcmd=nand 2"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.args) + "|" + c.cmd);
    hs_env_release(env());
    // Each case starts with an empty flash log and a fresh environment.
    std::remove(cam_.path("/sim/flash_ops.log").c_str());
    load_env({"bootargs=old1", "bootcmd=old2", "x=1"});
    part_table t;
    flprog_get_part_table(env(), &t);
    std::strcpy(t.bootargs, c.args);
    std::strcpy(t.bootcmd, c.cmd);
    EXPECT_EQ(flprog_set_boot_args(env(), &t), 0);
    EXPECT_EQ(listing(), c.want);
    // One commit: one erase and one write per copy.
    const std::string log = flash_log();
    // With no commit, the log must stay empty.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4 * c.commits);
    hs_env_release(env());
    std::string err;
    ASSERT_EQ(load(&err), 0);
    EXPECT_EQ(listing(), c.want);
  }
}

// When one boot string does not fit, neither changes and nothing is written.
TEST_F(FwRecordsTest, BootStringsChangeTogetherOrNotAtAll) {
  // The pad leaves about 40 bytes free: "new" fits there, but 100 characters of bootcmd do not, so
  // the commit refuses both.
  load_env({"bootargs=old1", "bootcmd=old2", "pad=" + std::string(kEnvDataSize - 40, 'p')});
  part_table t;
  flprog_get_part_table(env(), &t);
  std::strcpy(t.bootargs, "new");
  std::memset(t.bootcmd, 'c', 100);
  t.bootcmd[100] = '\0';
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(flprog_set_boot_args(env(), &t), -1); }),
            "Error: environment overflow, \"bootcmd\" not changed\n");
  EXPECT_STREQ(hs_getenv(env(), "bootargs"), "old1");
  EXPECT_STREQ(hs_getenv(env(), "bootcmd"), "old2");
  // The refused commit touched no flash.
  EXPECT_EQ(flash_log(), "");
}

// A failed commit is the result; the boot strings stay changed in memory.
TEST_F(FwRecordsTest, BootStringResultIsTheCommits) {
  load_env({"bootargs=old1"});
  // The injected fault makes opening /dev/mtd2 fail with EACCES. The commit's -1 and its messages
  // come back, and no flash operation is logged.
  set_faults("open /dev/mtd2 errno=EACCES\n");
  part_table t;
  flprog_get_part_table(env(), &t);
  std::strcpy(t.bootargs, "new1");
  std::strcpy(t.bootcmd, "new2");
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(flprog_set_boot_args(env(), &t), -1); }),
            std::string("Can't open /dev/mtd2: ") + std::strerror(EACCES) +
                "\nError: can't write fw_env to flash\n");
  EXPECT_EQ(flash_log(), "");
}

}  // namespace
}  // namespace upd::test

// Committing the environment to both copies: the bytes on flash, the order
// of the flash operations, failures, and power cuts at every point.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/flash_counts.h"
#include "env/env_store.h"
#include "support/capture.h"
#include "support/env_probe.h"
#include "support/env_fixture.h"

namespace upd::test {
namespace {

using Entries = std::vector<std::string>;

constexpr char kErasedHalf = '\xA5';  // marks the second half of an erase block

std::string captured_err(const std::function<int()>& f, int* rc) {
  return stderr_of([&] { *rc = f(); });
}

class EnvCommitTest : public EnvStoreFixture {
 protected:
  // Two valid copies (copy `current` newer) and a pattern in the second half
  // of each first erase block and in the second erase block.
  void layout(int type, int current, uint8_t flag_cur, uint8_t flag_other, const Entries& entries) {
    make_devices(type);
    for (int n : {1, 2}) {
      poke(n, kEnvCopySize, std::string(kEnvEraseSize - kEnvCopySize, kErasedHalf));
      poke(n, kEnvEraseSize, std::string(1000, 'Z'));
    }
    put_copy(current + 1, entries, flag_cur);
    put_copy(2 - current, {"stale=1"}, flag_other);
  }

  // The device image a copy must have after a commit of `image` with `flag`.
  static std::string expected_device(const std::vector<uint8_t>& image, uint8_t flag) {
    std::string dev(image.begin(), image.end());
    dev[4] = static_cast<char>(flag);
    dev += std::string(kEnvEraseSize - kEnvCopySize, kErasedHalf);
    dev += std::string(1000, 'Z');
    dev += std::string(kEnvDeviceSize - kEnvEraseSize - 1000, '\xFF');
    return dev;
  }
};

// NAND: the other copy gets counter N+1, the current copy N+2; both hold the
// same CRC and data area, the second half of the block and the rest of the
// device are untouched. Erase, write, sync, lock per block, other copy first.
TEST_F(EnvCommitTest, NandCommitWritesBothCopiesWithCounters) {
  layout(4, 0, 41, 40, {"bootdelay=1", "bootargs=mem=64M"});
  std::string err;
  ASSERT_EQ(load(&err), 0);
  ASSERT_EQ(env_current_copy(env()), 0);
  ASSERT_EQ(env_put(env(), "bootdelay", "2"), 0);
  ASSERT_EQ(env_put(env(), "ethaddr", "00:11:22"), 0);
  ASSERT_EQ(env_commit(env()), 0);

  std::vector<uint8_t> img;
  ASSERT_TRUE(env_image_save(env(), &img));
  EXPECT_EQ(img[4], 43);
  const std::string data("bootargs=mem=64M\0bootdelay=2\0ethaddr=00:11:22\0\0", 46);
  EXPECT_EQ(std::string(img.begin() + 5, img.begin() + 5 + data.size()), data);
  EXPECT_EQ(le32_at(std::string(img.begin(), img.begin() + 4), 0),
            crc32(0, img.data() + 5, kEnvDataSize));

  EXPECT_EQ(device(2), expected_device(img, 42));
  EXPECT_EQ(device(1), expected_device(img, 43));
  EXPECT_EQ(flash_log(),
            "erase /dev/mtd2 0x0 0x80000\nwrite /dev/mtd2 0x0 0x80000\n"
            "erase /dev/mtd1 0x0 0x80000\nwrite /dev/mtd1 0x0 0x80000\n");
  EXPECT_EQ(commands_log(), "sync\nsync\n");

  // The next load takes the current copy again, with the new content.
  hs_env_release(env());
  ASSERT_EQ(load(&err), 0);
  EXPECT_EQ(env_current_copy(env()), 0);
  EXPECT_EQ(listing(), (Entries{"bootargs=mem=64M", "bootdelay=2", "ethaddr=00:11:22"}));
}

// NOR: the other copy ends active (1), the current copy obsolete (0) by a
// one-byte write without erase; the next load takes the other copy.
// NAND: pages that hold only 0xFF after the read-modify-write (here the
// erased second half of each block) are left erased; the copy's image is
// written in one run. The bytes on flash are those of a full write.
TEST_F(EnvCommitTest, NandCommitLeavesErasedPagesErased) {
  make_devices(4);
  put_copy(1, {"bootdelay=1"}, 7);
  put_copy(2, {"bootdelay=1"}, 6);
  std::string err;
  ASSERT_EQ(load(&err), 0);
  env().flash_counts() = FlashCounts{};
  ASSERT_EQ(hs_setenv(env(), "bootdelay", "2"), 0);
  std::vector<uint8_t> img;
  ASSERT_TRUE(env_image_save(env(), &img));
  for (int n : {1, 2}) {
    std::string want(img.begin(), img.end());
    want[4] = static_cast<char>(n == 1 ? 9 : 8);
    want.resize(kEnvDeviceSize, '\xFF');
    EXPECT_TRUE(device(n) == want) << n;
  }
  EXPECT_EQ(flash_log(),
            "erase /dev/mtd2 0x0 0x80000\nwrite /dev/mtd2 0x0 0x40000\n"
            "erase /dev/mtd1 0x0 0x80000\nwrite /dev/mtd1 0x0 0x40000\n");
  EXPECT_EQ(env().flash_counts().pages_written, 2u * 128);
  EXPECT_EQ(env().flash_counts().pages_skipped, 2u * 128);
  EXPECT_EQ(env().flash_counts().blocks_erased, 2u);
}

// A commit that would store what both valid copies already hold is not
// made: no flash operation, no "sync", the flag byte stays. A damaged or
// different copy makes the commit run, which repairs it.
TEST_F(EnvCommitTest, CommitThatChangesNothingIsNotMade) {
  struct Case {
    const char* what;
    bool damage_copy2;  // a data byte of copy 2 changed: its CRC fails
    Entries copy2;      // copy 2's entries
    bool written;
  };
  const Entries same = {"bootdelay=1", "ethaddr=00:11"};
  const Case cases[] = {
      {"both valid and equal", false, same, false},
      {"copy 2 damaged", true, same, true},
      {"copy 2 holds other data", false, {"bootdelay=1", "ethaddr=00:12"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    layout(4, 0, 5, 4, same);
    put_copy(2, c.copy2, 4);
    if (c.damage_copy2) poke(2, 100, "X");
    const std::string before1 = device(1), before2 = device(2);
    std::string err;
    ASSERT_EQ(load(&err), 0);
    ASSERT_EQ(env_current_copy(env()), 0);
    std::remove(cam_.path("/sim/flash_ops.log").c_str());
    std::remove(cam_.path("/sim/commands.log").c_str());
    EXPECT_EQ(hs_setenv(env(), "ethaddr", "00:11"), 0);
    std::vector<uint8_t> img;
    ASSERT_TRUE(env_image_save(env(), &img));
    if (c.written) {
      EXPECT_NE(flash_log(), "");
      EXPECT_EQ(img[4], 7);
      EXPECT_TRUE(copy_valid(device(1)) && copy_valid(device(2)));
      EXPECT_EQ(copy_data(device(1)), copy_data(device(2)));
    } else {
      EXPECT_EQ(flash_log(), "");
      EXPECT_EQ(commands_log(), "");
      EXPECT_EQ(img[4], 5);
      EXPECT_TRUE(device(1) == before1);
      EXPECT_TRUE(device(2) == before2);
    }
    // Once both copies hold it, the same change again writes nothing; also
    // for an entry that is not the last, which the change moves to the end.
    std::remove(cam_.path("/sim/flash_ops.log").c_str());
    EXPECT_EQ(hs_setenv(env(), "ethaddr", "00:11"), 0);
    EXPECT_EQ(hs_setenv(env(), "bootdelay", "1"), 0);
    EXPECT_EQ(flash_log(), "");
    // A real change is committed, with the entries in the order of the
    // changes made since the load.
    EXPECT_EQ(hs_setenv(env(), "ethaddr", "00:13"), 0);
    EXPECT_NE(flash_log(), "");
    EXPECT_EQ(copy_data(device(1)).substr(0, 27), std::string("bootdelay=1\0ethaddr=00:13\0\0", 27));
    EXPECT_EQ(copy_data(device(2)), copy_data(device(1)));
    hs_env_release(env());
  }
}

TEST_F(EnvCommitTest, NorCommitMarksTheCurrentCopyObsolete) {
  layout(3, 1, 1, 0, {"a=1"});
  std::string err;
  ASSERT_EQ(load(&err), 0);
  ASSERT_EQ(env_current_copy(env()), 1);
  ASSERT_EQ(hs_setenv(env(), "a", "2"), 0);
  std::vector<uint8_t> img;
  ASSERT_TRUE(env_image_save(env(), &img));
  EXPECT_EQ(img[4], 1);
  EXPECT_EQ(device(1), expected_device(img, 1));
  EXPECT_EQ(device(2), expected_device(img, 0));
  EXPECT_EQ(flash_log(),
            "erase /dev/mtd1 0x0 0x80000\nwrite /dev/mtd1 0x0 0x80000\n"
            "write /dev/mtd2 0x4 0x1\n"
            "erase /dev/mtd2 0x0 0x80000\nwrite /dev/mtd2 0x0 0x80000\n"
            "write /dev/mtd2 0x4 0x1\n");
  hs_env_release(env());
  ASSERT_EQ(load(&err), 0);
  EXPECT_EQ(env_current_copy(env()), 0);
  EXPECT_STREQ(hs_getenv(env(), "a"), "2");
}

// Counter 254: the other copy gets 255, the current copy 0, and the next
// load still takes the current copy.
TEST_F(EnvCommitTest, CounterWrapsAndTheCurrentCopyStaysNewest) {
  for (int current : {0, 1}) {
    SCOPED_TRACE(current);
    hs_env_release(env());
    layout(4, current, 254, 253, {"a=1"});
    std::string err;
    ASSERT_EQ(load(&err), 0);
    ASSERT_EQ(env_current_copy(env()), current);
    ASSERT_EQ(hs_setenv(env(), "a", "2"), 0);
    EXPECT_EQ(static_cast<uint8_t>(device(2 - current)[4]), 255);
    EXPECT_EQ(static_cast<uint8_t>(device(current + 1)[4]), 0);
    hs_env_release(env());
    ASSERT_EQ(load(&err), 0);
    EXPECT_EQ(env_current_copy(env()), current);
    EXPECT_STREQ(hs_getenv(env(), "a"), "2");
  }
}

// The default environment commits like any other: the CRC is computed anew.
TEST_F(EnvCommitTest, DefaultEnvironmentIsCommittedWithItsChange) {
  make_devices(4);
  std::string err;
  ASSERT_EQ(load(&err), 0);
  ASSERT_EQ(hs_setenv(env(), "bootdelay", "3"), 0);
  EXPECT_TRUE(copy_valid(device(1)));
  EXPECT_TRUE(copy_valid(device(2)));
  EXPECT_EQ(static_cast<uint8_t>(device(2)[4]), 0x00);  // 0xFF + 1
  EXPECT_EQ(static_cast<uint8_t>(device(1)[4]), 0x01);
  hs_env_release(env());
  ASSERT_EQ(load(&err), 0);
  EXPECT_EQ(err, "");
  EXPECT_STREQ(hs_getenv(env(), "bootdelay"), "3");
  EXPECT_EQ(listing().back(), "bootdelay=3");
}

// Failures of the commit. The other copy is written first; when that fails
// the current copy is left alone, so the old environment stays whole.
TEST_F(EnvCommitTest, FailuresLeaveTheCurrentCopyIntact) {
  struct Case {
    const char* name;
    std::string faults;   // after the load
    std::string bad_info; // mtd.info rewritten after the load: "N:bad"
    std::string err;
    bool other_touched;
  };
  const std::string eio = std::strerror(EIO);
  const std::string eacces = std::strerror(EACCES);
  const std::vector<Case> cases = {
      {"other copy cannot be opened", "open /dev/mtd2 errno=EACCES\n", "",
       "Can't open /dev/mtd2: " + eacces + "\n", false},
      {"current copy cannot be opened", "open /dev/mtd1 errno=EACCES\n", "",
       "Can't open /dev/mtd1: " + eacces + "\n", false},
      {"erase of the other copy fails", "erase /dev/mtd2 errno=EIO\n", "",
       "MTD erase error on /dev/mtd2: " + eio + "\n", false},
      {"write of the other copy fails", "write /dev/mtd2 errno=EIO\n", "",
       "Write error on /dev/mtd2: " + eio + "\n", true},
      {"short write of the other copy", "write /dev/mtd2 short=2048\n", "",
       "Write error on /dev/mtd2: ", true},
      {"seek on the other copy fails", "seek /dev/mtd2 errno=EIO\n", "",
       "Read error on /dev/mtd2: " + eio + "\n", false},
      {"bad first block of the other copy", "", "2:0", "Too few good blocks within range\n", false},
      {"bad-block query fails", "badblock /dev/mtd2 errno=EIO\n", "",
       "Cannot read bad block mark: " + eio + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hs_env_release(env());
    set_faults("");
    layout(4, 0, 7, 6, {"a=1"});
    std::string err;
    ASSERT_EQ(load(&err), 0);
    const std::string before1 = device(1);
    const std::string before2 = device(2);
    std::remove(cam_.path("/sim/flash_ops.log").c_str());
    set_faults(c.faults);
    if (!c.bad_info.empty()) make_device(c.bad_info[0] - '0', 4, c.bad_info.substr(2));
    int rc = 0;
    err = captured_err([&] { return hs_setenv(env(), "a", "2"); }, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(err.substr(err.size() - 35), "Error: can't write fw_env to flash\n");
    EXPECT_EQ(device(1), before1);
    if (!c.other_touched && c.bad_info.empty()) {
      EXPECT_EQ(device(2), before2);
    }
    EXPECT_EQ(flash_log().find("/dev/mtd1"), std::string::npos);
    // The change stays in memory; flash still loads the old environment.
    EXPECT_STREQ(hs_getenv(env(), "a"), "2");
    hs_env_release(env());
    set_faults("");
    if (!c.bad_info.empty()) make_device(2, 4);  // bad mark gone: copy 2 erased
    ASSERT_EQ(load(&err), 0);
    EXPECT_STREQ(hs_getenv(env(), "a"), "1");
  }
}

// What the boot loader loads from the two devices, by its own reading.
Entries booted(const std::string& dev1, const std::string& dev2, uint8_t type) {
  const bootenv::Copy a = bootenv::read_copy(dev1);
  const bootenv::Copy b = bootenv::read_copy(dev2);
  return bootenv::booted_entries(a, b, bootenv::choose(a, type, b, type));
}

// The other copy takes the new image and the rewrite of the current copy
// fails: the boot loader loads the other copy, so the change is in force.
// The commit still fails, with one more line that says which copy holds
// it, which could not be rewritten and why; the copy in force becomes the
// current one. The next commit (the fault still there) writes the failed
// copy first, fails on it and leaves the copy in force alone; once the
// fault is gone a commit restores both copies. On NOR a copy whose
// obsolete mark and erase both failed keeps its active flag: the boot
// loader takes the first device of two active copies, and the change is
// in force only when that one holds it.
TEST_F(EnvCommitTest, CurrentCopyThatCannotBeRewritten) {
  struct Case {
    const char* name;
    int type;
    int current;  // 0: /dev/mtd1, 1: /dev/mtd2
    uint8_t flag_cur, flag_other;
    std::string faults;
    std::string err;  // the failure's own lines
    bool in_force;
    std::string why;
  };
  const std::string eio = std::strerror(EIO);
  const std::string erase1 = "MTD erase error on /dev/mtd1: " + eio + "\n";
  const std::string erase2 = "MTD erase error on /dev/mtd2: " + eio + "\n";
  const std::string unmarked = "Could not set obsolete flag: " + eio + "\n";
  const std::vector<Case> cases = {
      {"NAND, erase of the current copy fails", 4, 0, 7, 6, "erase /dev/mtd1 errno=EIO\n", erase1,
       true, "MTD erase error: " + eio},
      {"NAND, write of the current copy fails", 4, 1, 7, 6, "write /dev/mtd2 errno=EIO\n",
       "Write error on /dev/mtd2: " + eio + "\n", true, "Write error: " + eio},
      {"NAND, counter at the wrap", 4, 0, 255, 254, "erase /dev/mtd1 errno=EIO\n", erase1, true,
       "MTD erase error: " + eio},
      {"NAND, the current block's bad mark unreadable", 4, 0, 7, 6,
       "badblock /dev/mtd1 after=1 errno=EIO\n", "Cannot read bad block mark: " + eio + "\n", true,
       "Cannot read bad block mark: " + eio},
      {"NOR, erase of the current copy fails", 3, 0, 1, 0, "erase /dev/mtd1 errno=EIO\n", erase1,
       true, "MTD erase error: " + eio},
      {"NOR, mark and erase fail, current copy first", 3, 0, 1, 0,
       "write /dev/mtd1 errno=EIO\nerase /dev/mtd1 errno=EIO\n", unmarked + erase1, false, ""},
      {"NOR, mark and erase fail, other copy first", 3, 1, 1, 0,
       "write /dev/mtd2 errno=EIO\nerase /dev/mtd2 errno=EIO\n", unmarked + erase2, true,
       "MTD erase error: " + eio},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hs_env_release(env());
    set_faults("");
    layout(c.type, c.current, c.flag_cur, c.flag_other, {"a=1"});
    std::string err;
    ASSERT_EQ(load(&err), 0);
    ASSERT_EQ(env_current_copy(env()), c.current);
    const std::string cur_path = "/dev/mtd" + std::to_string(c.current + 1);
    const std::string other_path = "/dev/mtd" + std::to_string(2 - c.current);
    std::remove(cam_.path("/sim/flash_ops.log").c_str());
    set_faults(c.faults);
    int rc = 0;
    err = captured_err([&] { return hs_setenv(env(), "a", "2"); }, &rc);
    EXPECT_EQ(rc, -1);
    const std::string in_force_line = "Error: the change is in force: " + other_path +
                                      " holds it, but " + cur_path + " could not be rewritten (" +
                                      c.why + ")\n";
    EXPECT_EQ(err, c.err + "Error: can't write fw_env to flash\n" + (c.in_force ? in_force_line : ""));
    const EnvCommitOutcome& o = env_last_commit(env());
    EXPECT_TRUE(o.failed);
    EXPECT_EQ(o.in_force_anyway(), c.in_force);
    EXPECT_EQ(o.landing, c.in_force ? EnvLanding::one : EnvLanding::none);
    EXPECT_EQ(o.holder, c.in_force ? other_path : "");
    const Entries in_force = c.in_force ? Entries{"a=2"} : Entries{"a=1"};
    EXPECT_EQ(booted(device(1), device(2), c.type), in_force);
    Entries seen;
    EXPECT_EQ(env_in_force_entries(env(), &seen), 0);
    EXPECT_EQ(seen, in_force);
    Entries rest;
    bool rest_valid = false;
    const char* sole = env_sole_copy(env(), &rest, &rest_valid);
    ASSERT_NE(sole, nullptr);
    EXPECT_EQ(std::string(sole), c.in_force ? other_path : cur_path);

    // The fault stays: the next commit writes first the copy that is not
    // in force, fails there, and the copy in force keeps its bytes. (Without
    // the change in force it writes the other copy first, as before.)
    const std::string holder_dev = device(2 - c.current);
    std::remove(cam_.path("/sim/flash_ops.log").c_str());
    err = captured_err([&] { return hs_setenv(env(), "b", "3"); }, &rc);
    EXPECT_EQ(rc, -1);
    if (c.in_force) {
      EXPECT_EQ(flash_log().find(other_path), std::string::npos) << flash_log();
      EXPECT_EQ(err.find("in force"), std::string::npos) << err;
      EXPECT_TRUE(device(2 - c.current) == holder_dev);
      EXPECT_EQ(booted(device(1), device(2), c.type), in_force);
    } else {
      EXPECT_EQ(flash_log().rfind("erase " + other_path + " ", 0), 0u) << flash_log();
    }
    // Without the fault both copies take the environment again.
    set_faults("");
    EXPECT_EQ(hs_setenv(env(), "c", "4"), 0);
    EXPECT_EQ(env_last_commit(env()).landing, EnvLanding::both);
    EXPECT_EQ(env_sole_copy(env(), &rest, &rest_valid), nullptr);
    EXPECT_TRUE(copy_valid(device(1)) && copy_valid(device(2)));
    EXPECT_EQ(copy_data(device(1)), copy_data(device(2)));
    hs_env_release(env());
    ASSERT_EQ(load(&err), 0);
    EXPECT_EQ(listing(), (Entries{"a=2", "b=3", "c=4"}));
  }
}

// Both copies took the image, then closing a device fails: the commit fails
// as before, and one more line says that the change is in force in both.
TEST_F(EnvCommitTest, CloseThatFailsAfterBothCopiesWereWritten) {
  layout(4, 0, 7, 6, {"a=1"});
  std::string err;
  ASSERT_EQ(load(&err), 0);
  set_faults("close /dev/mtd2 after=1 times=1 errno=EIO\n");  // the check closes it first
  int rc = 0;
  err = captured_err([&] { return hs_setenv(env(), "a", "2"); }, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, "I/O error on /dev/mtd2: " + std::string(std::strerror(EIO)) +
                     "\nError: can't write fw_env to flash\n"
                     "Error: the change is in force: /dev/mtd1 and /dev/mtd2 hold it\n");
  EXPECT_EQ(env_last_commit(env()).landing, EnvLanding::both);
  EXPECT_EQ(booted(device(1), device(2), 4), Entries{"a=2"});
  EXPECT_EQ(copy_data(device(1)), copy_data(device(2)));
  // Nothing is left to write: the same change again makes no commit.
  std::remove(cam_.path("/sim/flash_ops.log").c_str());
  set_faults("");
  EXPECT_EQ(hs_setenv(env(), "a", "2"), 0);
  EXPECT_EQ(flash_log(), "");
}

// After a commit that left the new environment in one copy alone (the
// current copy erased and not rewritten), a power cut anywhere in the next
// commit leaves a valid copy, the one before or the new one: the copy that
// alone holds the environment is not erased before the other is whole.
TEST_F(EnvCommitTest, PowerCutAfterACommitThatReachedOneCopy) {
  int cut_points = 0;
  for (int cut = 0;; ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut));
    hs_env_release(env());
    set_faults("");
    layout(4, 0, 7, 6, {"a=1"});
    std::string err;
    ASSERT_EQ(load(&err), 0);
    set_faults("write /dev/mtd1 times=1 errno=EIO\n");
    int rc = 0;
    captured_err([&] { return hs_setenv(env(), "a", "2"); }, &rc);
    ASSERT_TRUE(env_last_commit(env()).in_force_anyway());
    ASSERT_FALSE(copy_valid(device(1)));  // erased, not rewritten
    set_faults("power_cut after=" + std::to_string(cut) + "\n");
    captured_err([&] { return hs_setenv(env(), "b", "3"); }, &rc);
    const bool finished = cam_.sim().flash_ops() <= static_cast<uint64_t>(cut);
    const Entries got = booted(device(1), device(2), 4);
    EXPECT_TRUE(got == Entries{"a=2"} || got == (Entries{"a=2", "b=3"}))
        << ::testing::PrintToString(got);
    if (finished) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(got, (Entries{"a=2", "b=3"}));
      break;
    }
    ++cut_points;
    ASSERT_LT(cut, 10);
  }
  EXPECT_EQ(cut_points, 4);
}

// A bad first block of the current copy: the commit could not complete on
// it, so it fails before either copy is erased; both keep the old data.
TEST_F(EnvCommitTest, BadFirstBlockOfTheCurrentCopy) {
  layout(4, 0, 7, 6, {"a=1"});
  std::string err;
  ASSERT_EQ(load(&err), 0);
  const std::string before1 = device(1);
  const std::string before2 = device(2);
  std::string info = read_file(dev_path(1) + ".info") + "bad=0\n";
  write_file(dev_path(1) + ".info", info);
  int rc = 0;
  err = captured_err([&] { return hs_setenv(env(), "a", "2"); }, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, "Too few good blocks within range\nError: can't write fw_env to flash\n");
  EXPECT_EQ(device(1), before1);
  EXPECT_EQ(device(2), before2);
  EXPECT_EQ(static_cast<uint8_t>(device(2)[4]), 6);
  EXPECT_TRUE(copy_valid(device(2)));
  EXPECT_EQ(flash_log(), "");
}

// Power cuts: the commit is cut after every single flash operation in turn;
// loading again then gives exactly the old or exactly the new environment,
// never the default and never a mix. Both schemes, both current copies, and
// counters around the wrap.
TEST_F(EnvCommitTest, PowerCutAfterEveryFlashOperation) {
  struct Start {
    int type;
    int current;
    uint8_t flag_cur, flag_other;
  };
  const Start starts[] = {
      {4, 0, 5, 4}, {4, 1, 9, 8}, {4, 0, 254, 253}, {4, 1, 255, 254}, {4, 0, 0, 255},
      {3, 0, 1, 0}, {3, 1, 1, 0}, {3, 0, 0xFF, 0}, {3, 1, 0xFF, 0}, {3, 0, 1, 1},
  };
  const Entries old_env = {"bootargs=root=/dev/mtdblock5", "bootcmd=nand read 1", "ker1=v1"};
  const Entries new_env = {"ker1=v1", "bootargs=root=/dev/mtdblock6", "bootcmd=nand read 2"};
  int cut_points = 0;
  for (const Start& s : starts) {
    bool saw_old = false;
    bool saw_new = false;
    for (int cut = 0;; ++cut) {
      SCOPED_TRACE(::testing::Message() << "type " << s.type << " current " << s.current
                                        << " flags " << int{s.flag_cur} << "," << int{s.flag_other}
                                        << " cut after " << cut);
      hs_env_release(env());
      set_faults("");
      layout(s.type, s.current, s.flag_cur, s.flag_other, old_env);
      std::string err;
      ASSERT_EQ(load(&err), 0);
      ASSERT_EQ(listing(), old_env);
      set_faults("power_cut after=" + std::to_string(cut) + "\n");
      ASSERT_EQ(env_put(env(), "bootargs", "root=/dev/mtdblock6"), 0);
      ASSERT_EQ(env_put(env(), "bootcmd", "nand read 2"), 0);
      int rc = 0;
      captured_err([&] { return env_commit(env()); }, &rc);
      const bool finished = cam_.sim().flash_ops() <= static_cast<uint64_t>(cut);

      hs_env_release(env());
      set_faults("");
      ASSERT_EQ(load(&err), 0);
      EXPECT_EQ(err, "");  // never the default environment
      const Entries got = listing();
      EXPECT_TRUE(got == old_env || got == new_env) << ::testing::PrintToString(got);
      saw_old = saw_old || got == old_env;
      saw_new = saw_new || got == new_env;
      if (finished) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(got, new_env);
        break;
      }
      ++cut_points;
      ASSERT_LT(cut, 10);
    }
    EXPECT_TRUE(saw_old);
    EXPECT_TRUE(saw_new);
  }
  // NAND: 4 operations per commit (2 erases, 2 writes); NOR: 6 (with the two
  // obsolete-flag writes).
  EXPECT_EQ(cut_points, 5 * 4 + 5 * 6);
  std::printf("power-cut points tried: %d\n", cut_points);
}

}  // namespace
}  // namespace upd::test

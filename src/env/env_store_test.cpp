#include "env/env_store.h"
#include "env/slot_mark.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/env_probe.h"
#include "support/env_fixture.h"
#include "platform/platform.h"
#include "platform/sim/boot_loader_env.h"

namespace upd::test {
namespace {

using EnvStore = EnvStoreFixture;
using Entries = std::vector<std::string>;

const Entries kDefaultListing = {
    "bootcmd=bootp; setenv bootargs root=/dev/nfs nfsroot=${serverip}:${rootpath} "
    "ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm",
    "bootdelay=5", "baudrate=115200"};

std::string captured_err(const std::function<void()>& f) { return stderr_of(f); }

// ---- Load: choice of the copy --------------------------------------------

struct ChoiceCase {
  int type;
  bool valid0, valid1;
  uint8_t flag0, flag1;
  int want;
};

TEST_F(EnvStore, ChoosesTheCopyByValidityAndFlags) {
  const ChoiceCase cases[] = {
      // NAND: write counters, higher is newer, 0 newer than 255.
      {4, true, true, 5, 6, 1}, {4, true, true, 6, 5, 0}, {4, true, true, 7, 7, 0},
      {4, true, true, 255, 0, 1}, {4, true, true, 0, 255, 0}, {4, true, true, 0, 254, 1},
      {4, false, true, 9, 1, 1}, {4, true, false, 1, 9, 0},
      // NOR: active / obsolete flags, 0xFF by its own rule.
      {3, true, true, 1, 0, 0}, {3, true, true, 0, 1, 1}, {3, true, true, 0xFF, 0, 0},
      {3, true, true, 0, 0xFF, 1}, {3, true, true, 1, 1, 0}, {3, true, true, 2, 3, 0},
      {3, true, true, 2, 0xFF, 1}, {3, false, true, 1, 0, 1}, {3, true, false, 0, 1, 0},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " flags " << int{c.flag0} << ","
                                      << int{c.flag1} << " valid " << c.valid0 << c.valid1);
    hs_env_release(env());
    make_devices(c.type);
    put_copy(1, {"which=0", "common=x"}, c.flag0);
    put_copy(2, {"which=1", "common=x"}, c.flag1);
    if (!c.valid0) poke(1, 0, "\x01");
    if (!c.valid1) poke(2, 0, "\x01");
    std::string err;
    ASSERT_EQ(load(&err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(env_current_copy(env()), c.want);
    EXPECT_EQ(env_scheme(env()), c.type == 4 ? flag_scheme::counter : flag_scheme::boolean);
    ASSERT_NE(hs_getenv(env(), "which"), nullptr);
    EXPECT_STREQ(hs_getenv(env(), "which"), c.want == 0 ? "0" : "1");
  }
}

// The CRC covers the whole data area, the tail after the list included, and
// nothing of the header but itself: a damaged newer copy loses to the older.
TEST_F(EnvStore, CrcDamageAnywhereInTheDataAreaInvalidatesTheCopy) {
  const uint32_t where[] = {kEnvHeaderSize, kEnvHeaderSize + 3, kEnvHeaderSize + 20,
                            kEnvHeaderSize + 4096, kEnvCopySize - 1, 0, 3};
  for (uint32_t off : where) {
    SCOPED_TRACE(off);
    hs_env_release(env());
    make_devices(4);
    put_copy(1, {"which=0"}, 1);
    put_copy(2, {"which=1"}, 2);
    const std::string dev = device(2);
    poke(2, off, std::string(1, static_cast<char>(dev[off] ^ 0x10)));
    std::string err;
    ASSERT_EQ(load(&err), 0);
    EXPECT_EQ(env_current_copy(env()), 0);
    EXPECT_STREQ(hs_getenv(env(), "which"), "0");
  }
  // The flag byte is outside the CRC.
  hs_env_release(env());
  put_copy(2, {"which=1"}, 2);
  poke(2, 4, "\x09");
  std::string err;
  ASSERT_EQ(load(&err), 0);
  EXPECT_EQ(env_current_copy(env()), 1);
}

TEST_F(EnvStore, ErasedCopiesGiveTheDefaultEnvironment) {
  for (int type : {4, 3}) {
    SCOPED_TRACE(type);
    hs_env_release(env());
    make_devices(type);
    std::string err;
    ASSERT_EQ(load(&err), 0);
    EXPECT_EQ(err, "Warning: Bad CRC, using default environment\n");
    EXPECT_EQ(env_current_copy(env()), 0);
    EXPECT_STREQ(hs_getenv(env(), "bootdelay"), "5");
    EXPECT_EQ(hs_getenv(env(), "boot"), nullptr);
    EXPECT_EQ(listing(), kDefaultListing);
    EXPECT_EQ(env_data_size(env()), 262139u);
    EXPECT_EQ(bootenv::builtin_entries(), kDefaultListing);
    // The default lies over the start of the data area; the rest, the CRC
    // and the flag keep what was read.
    std::vector<uint8_t> img;
    ASSERT_TRUE(env_image_save(env(), &img));
    const std::string got(img.begin(), img.end());
    EXPECT_EQ(got.substr(0, 5), std::string(5, '\xFF'));
    EXPECT_EQ(got.substr(5, kEnvDefaultSize), std::string(env_default, kEnvDefaultSize));
    EXPECT_EQ(got.substr(5 + kEnvDefaultSize), std::string(kEnvDataSize - kEnvDefaultSize, '\xFF'));
  }
  EXPECT_EQ(std::string(env_default, kEnvDefaultSize).substr(kEnvDefaultSize - 2),
            std::string("\0\0", 2));
}

// Every failure of the load: its message, -1, and afterwards no environment:
// nothing found, the listing fails, changes fail, the flash is untouched.
TEST_F(EnvStore, FailedLoadLeavesNoEnvironmentAndNoWrites) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string err;
  };
  const std::string enoent = std::strerror(ENOENT);
  const std::string eacces = std::strerror(EACCES);
  const std::string eio = std::strerror(EIO);
  const std::vector<Case> cases = {
      {"mtd2 missing", [&] { std::remove(dev_path(2).c_str()); },
       "Cannot access MTD device /dev/mtd2: " + enoent + "\n"},
      {"mtd1 missing", [&] { std::remove(dev_path(1).c_str()); },
       "Cannot access MTD device /dev/mtd1: " + enoent + "\n"},
      {"unsupported type", [&] { make_device(2, 8); }, "Unsupported flash type 8\n"},
      {"mixed types", [&] { make_device(2, 3); }, "Incompatible flash types!\n"},
      {"bad first block of copy 1", [&] { make_device(2, 4, "0"); },
       "Too few good blocks within range\n"},
      {"bad first block of copy 0", [&] { make_device(1, 4, "0"); },
       "Too few good blocks within range\n"},
      {"open refused", [&] { set_faults("open /dev/mtd2 errno=EACCES\n"); },
       "Can't open /dev/mtd2: " + eacces + "\n"},
      {"no MTD information", [&] { set_faults("getinfo /dev/mtd1 errno=EIO\n"); },
       "Cannot get MTD information: " + eio + "\n"},
      {"bad-block query fails", [&] { set_faults("badblock /dev/mtd2 errno=EIO\n"); },
       "Cannot read bad block mark: " + eio + "\n"},
      {"short read", [&] { set_faults("read /dev/mtd1 short=100\n"); },
       "Read error on /dev/mtd1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hs_env_release(env());
    set_faults("");
    make_devices(4);
    put_copy(1, {"which=0"}, 1);
    put_copy(2, {"which=1"}, 2);
    c.setup();
    const std::string before1 = file_exists(dev_path(1)) ? device(1) : "";
    const std::string before2 = file_exists(dev_path(2)) ? device(2) : "";
    std::string err;
    EXPECT_EQ(load(&err), -1);
    EXPECT_EQ(err.substr(0, c.err.size()), c.err);
    EXPECT_FALSE(env_loaded(env()));
    EXPECT_EQ(hs_getenv(env(), "which"), nullptr);
    EXPECT_EQ(hs_printenv(env()), -1);
    EXPECT_EQ(env_put(env(), "which", "2"), -1);
    EXPECT_EQ(env_commit(env()), -1);
    EXPECT_EQ(hs_setenv(env(), "which", "2"), -1);
    EXPECT_EQ(file_exists(dev_path(1)) ? device(1) : "", before1);
    EXPECT_EQ(file_exists(dev_path(2)) ? device(2) : "", before2);
    EXPECT_EQ(flash_log(), "");
  }
}

// ---- Lookup and listing ----------------------------------------------------

TEST_F(EnvStore, MatchesWholeNamesOnly) {
  EXPECT_STREQ(env_match("bootdelay", "bootdelay=5"), "5");
  EXPECT_STREQ(env_match("bootdelay", "bootdelay="), "");
  EXPECT_EQ(env_match("boot", "bootdelay=5"), nullptr);
  EXPECT_EQ(env_match("bootdelay", "boot=5"), nullptr);
  EXPECT_EQ(env_match("bootdelay", "bootdelay"), nullptr);
  EXPECT_EQ(env_match("a", "b=1"), nullptr);
  EXPECT_STREQ(env_match("a=", "a=1"), "1");
}

TEST_F(EnvStore, LookupTakesTheFirstOfDuplicatesAndListsInStorageOrder) {
  make_devices(4);
  put_copy(1, {"bootargs=mem=64M", "ethaddr=00:11", "bootargs=second", "empty="}, 1);
  std::string err;
  ASSERT_EQ(load(&err), 0);
  EXPECT_STREQ(hs_getenv(env(), "bootargs"), "mem=64M");
  EXPECT_EQ(hs_getenv(env(), "bootarg"), nullptr);
  EXPECT_STREQ(hs_getenv(env(), "empty"), "");
  EXPECT_EQ(listing(), (Entries{"bootargs=mem=64M", "ethaddr=00:11", "bootargs=second", "empty="}));
}

TEST_F(EnvStore, EmptyEnvironmentListsNothing) {
  make_devices(4);
  put_copy(1, {}, 1);
  std::string err;
  ASSERT_EQ(load(&err), 0);
  EXPECT_EQ(hs_getenv(env(), "bootcmd"), nullptr);
  EXPECT_EQ(listing(), Entries{});
}

// A list that runs to the end of the data area without its closing entry:
// the walk stops at the end, the listing keeps what it printed, changes fail
// with EINVAL and change nothing.
TEST_F(EnvStore, UnterminatedListIsAnErrorEverywhere) {
  make_devices(4);
  std::string data = std::string("a=1\0b=2\0", 8) + std::string(kEnvDataSize - 8, 'x');
  std::string image(kEnvHeaderSize, '\0');
  image[4] = 1;
  image += data;
  const uint32_t crc = crc32(0, data.data(), data.size());
  for (int i = 0; i < 4; ++i) image[i] = static_cast<char>(crc >> (8 * i));
  poke(1, 0, image);
  std::string err;
  ASSERT_EQ(load(&err), 0);
  ASSERT_EQ(env_current_copy(env()), 0);

  err = captured_err([&] { EXPECT_EQ(hs_getenv(env(), "c"), nullptr); });
  EXPECT_EQ(err, "## Error: environment not terminated\n");

  const Captured listed = capture_output([&] { EXPECT_EQ(hs_printenv(env()), -1); });
  EXPECT_EQ(listed.out, "a=1\nb=2\n");
  err = listed.err;
  EXPECT_EQ(err, "## Error: environment not terminated\n");

  errno = 0;
  err = captured_err([&] { EXPECT_EQ(hs_setenv(env(), "a", "2"), -1); });
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(err, "## Error: environment not terminated\n");
  EXPECT_STREQ(hs_getenv(env(), "a"), "1");
  EXPECT_EQ(flash_log(), "");
}

// ---- Changes in memory -------------------------------------------------------

TEST_F(EnvStore, ChangedVariableMovesToTheEnd) {
  make_devices(4);
  std::string err;
  ASSERT_EQ(load(&err), 0);
  ASSERT_EQ(env_put(env(), "bootdelay", "3"), 0);
  EXPECT_EQ(listing(), (Entries{kDefaultListing[0], "baudrate=115200", "bootdelay=3"}));
  ASSERT_EQ(env_put(env(), "serverip", ""), 0);
  EXPECT_STREQ(hs_getenv(env(), "serverip"), "");
  EXPECT_EQ(listing(), (Entries{kDefaultListing[0], "baudrate=115200", "bootdelay=3", "serverip="}));
}

// Removing the last entry and appending: the new entry starts where the
// removed one began, and the bytes behind it are exactly as the rules say.
TEST_F(EnvStore, ReplacingTheLastEntryReusesItsPlace) {
  make_devices(4);
  put_copy(1, {"a=1", "bb=22"}, 1);
  std::string err;
  ASSERT_EQ(load(&err), 0);
  ASSERT_EQ(env_put(env(), "bb", "3"), 0);
  std::string want("a=1\0bb=3\0\0\0", 11);
  std::vector<uint8_t> img;
  ASSERT_TRUE(env_image_save(env(), &img));
  EXPECT_EQ(std::string(img.begin() + kEnvHeaderSize, img.begin() + kEnvHeaderSize + 11), want);
  // Removing a middle entry moves the rest down; the old tail bytes remain.
  ASSERT_EQ(env_put(env(), "a", "77"), 0);
  ASSERT_TRUE(env_image_save(env(), &img));
  EXPECT_EQ(std::string(img.begin() + kEnvHeaderSize, img.begin() + kEnvHeaderSize + 12),
            std::string("bb=3\0a=77\0\0\0", 12));
}

// Removing a variable takes out its entry only; the list stays terminated
// and the bytes after its new end keep their content.
TEST_F(EnvStore, RemovingAVariableTakesOutItsEntryOnly) {
  make_devices(4);
  put_copy(1, {"a=1", "bb=22", "c=3"}, 1);
  std::string err;
  ASSERT_EQ(load(&err), 0);
  std::vector<uint8_t> img;
  ASSERT_EQ(env_remove(env(), "bb"), 0);
  ASSERT_TRUE(env_image_save(env(), &img));
  EXPECT_EQ(std::string(img.begin() + kEnvHeaderSize, img.begin() + kEnvHeaderSize + 14),
            std::string("a=1\0c=3\0\0\0c=3\0", 14));
  ASSERT_EQ(env_remove(env(), "c"), 0);
  ASSERT_EQ(env_remove(env(), "missing"), 0);
  EXPECT_EQ(listing(), Entries{"a=1"});
  ASSERT_EQ(env_remove(env(), "a"), 0);
  EXPECT_EQ(listing(), Entries{});
  EXPECT_EQ(hs_getenv(env(), "a"), nullptr);
}

// The slot marks: digits of the marked slots, the variable gone when none.
TEST_F(EnvStore, SlotMarksAreDigitsOfOneVariable) {
  make_devices(4);
  put_copy(1, {"a=1"}, 1);
  std::string err;
  ASSERT_EQ(load(&err), 0);
  EXPECT_FALSE(slot_marked_incomplete(env(), 1));
  ASSERT_EQ(slot_mark_put(env(), 2, true), 0);
  EXPECT_EQ(listing(), (Entries{"a=1", "slot_incomplete=2"}));
  ASSERT_EQ(slot_mark_put(env(), 1, true), 0);
  EXPECT_STREQ(hs_getenv(env(), kSlotIncompleteVar), "12");
  EXPECT_TRUE(slot_marked_incomplete(env(), 1));
  ASSERT_EQ(slot_mark_put(env(), 2, false), 0);
  EXPECT_EQ(listing(), (Entries{"a=1", "slot_incomplete=1"}));
  ASSERT_EQ(slot_mark_put(env(), 1, false), 0);
  EXPECT_EQ(listing(), Entries{"a=1"});
  EXPECT_EQ(slot_mark_put(env(), 3, true), -1);
}

// The new entry's closing NUL may land on the last byte of the data area;
// one byte more is an overflow that keeps the old definition.
TEST_F(EnvStore, ExactFitAndOneByteOver) {
  make_devices(4);
  put_copy(1, {"a=1", "big=old"}, 1);
  std::string err;
  ASSERT_EQ(load(&err), 0);
  // After removing "big=old", the place is 4 ("a=1\0"); needed room is
  // 3 + len(value) + 3 and the room is kEnvDataSize - 4.
  const size_t fit = kEnvDataSize - 4 - 3 - 3;
  const std::string over(fit + 1, 'v');
  err = captured_err([&] { EXPECT_EQ(env_put(env(), "big", over.c_str()), -1); });
  EXPECT_EQ(err, "Error: environment overflow, \"big\" not changed\n");
  EXPECT_STREQ(hs_getenv(env(), "big"), "old");
  EXPECT_EQ(listing(), (Entries{"a=1", "big=old"}));

  const std::string exact(fit, 'v');
  ASSERT_EQ(env_put(env(), "big", exact.c_str()), 0);
  std::vector<uint8_t> img;
  ASSERT_TRUE(env_image_save(env(), &img));
  EXPECT_EQ(img[kEnvCopySize - 1], 0);
  EXPECT_EQ(img[kEnvCopySize - 2], 0);
  EXPECT_EQ(img[kEnvCopySize - 3], 'v');
  EXPECT_EQ(std::string(hs_getenv(env(), "big")), exact);
  // Now full: any new variable overflows and nothing is lost.
  err = captured_err([&] { EXPECT_EQ(hs_setenv(env(), "x", ""), -1); });
  EXPECT_EQ(err, "Error: environment overflow, \"x\" not changed\n");
  EXPECT_EQ(std::string(hs_getenv(env(), "big")), exact);
  EXPECT_EQ(flash_log(), "");
}

}  // namespace
}  // namespace upd::test

// The virtual camera's boot loader view, checked against zlib's CRC-32 and
// the copy-choice rules of both flag schemes.
#include "platform/sim/boot_loader_env.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace upd::bootenv {
namespace {

uint32_t zlib_crc(const std::string& s, size_t from) {
  return static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(s.data()) + from, static_cast<uInt>(s.size() - from)));
}

TEST(BootLoaderEnv, MakesCopiesByteForByte) {
  const std::optional<std::string> copy = make_copy({"a=1", "b="}, 7);
  ASSERT_TRUE(copy);
  ASSERT_EQ(copy->size(), 0x40000u);
  EXPECT_EQ(copy->substr(4, 9), std::string("\x07" "a=1\0b=\0\0", 9));
  EXPECT_EQ(copy->substr(13), std::string(0x40000 - 13, '\0'));
  const uint32_t sum = zlib_crc(*copy, 5);
  EXPECT_EQ(copy->substr(0, 4), std::string({static_cast<char>(sum), static_cast<char>(sum >> 8),
                                             static_cast<char>(sum >> 16),
                                             static_cast<char>(sum >> 24)}));
  const Copy read = read_copy(*copy);
  EXPECT_TRUE(read.crc_ok);
  EXPECT_TRUE(read.ended);
  EXPECT_EQ(read.flag, 7);
  EXPECT_EQ(read.entries, (std::vector<std::string>{"a=1", "b="}));

  // Entries that are no variables, or too many bytes: the last entry, its
  // NUL and the closing NUL must end at the copy's last byte.
  EXPECT_FALSE(make_copy({"noequals"}, 1));
  EXPECT_FALSE(make_copy({""}, 1));
  EXPECT_FALSE(make_copy({std::string("a=\0b", 4)}, 1));
  EXPECT_FALSE(make_copy({"a=" + std::string(0x40000 - 5 - 3, 'x')}, 1));
  const std::optional<std::string> full = make_copy({"a=" + std::string(0x40000 - 5 - 4, 'x')}, 1);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->substr(0x40000 - 3), std::string("x\0\0", 3));
}

TEST(BootLoaderEnv, ReadsWithinTheCopyOnly) {
  std::string copy = *make_copy({"bootargs=x", "bootcmd=y"}, 1);
  // A byte after the list's end is covered by the CRC.
  copy[0x3FFFF] = 1;
  EXPECT_FALSE(read_copy(copy).crc_ok);
  // A list that runs to the copy's end: only whole entries count, and the
  // bytes after the copy are not read.
  std::string unended(0x40000, 'z');
  unended.replace(5, 4, std::string("a=1\0", 4));
  const Copy c = read_copy(unended + std::string("\0\0", 2));
  EXPECT_FALSE(c.ended);
  EXPECT_EQ(c.entries, std::vector<std::string>{"a=1"});
  // Missing bytes read as erased flash.
  const Copy empty = read_copy(std::string());
  EXPECT_FALSE(empty.crc_ok);
  EXPECT_EQ(empty.flag, 0xFF);
}

TEST(BootLoaderEnv, ChoosesTheCopyByTheFlagsOfTheDeviceType) {
  struct Case {
    uint8_t type;
    bool valid0, valid1;
    uint8_t flag0, flag1;
    int chosen;
  };
  const Case cases[] = {
      // NAND: write counters, the higher is newer, 0 is newer than 255.
      {kNand, true, true, 5, 6, 1},
      {kNand, true, true, 6, 5, 0},
      {kNand, true, true, 7, 7, 0},
      {kNand, true, true, 255, 0, 1},
      {kNand, true, true, 0, 255, 0},
      {kNand, true, true, 0, 200, 1},
      {kNand, true, true, 254, 255, 1},
      // NOR: 1 live, 0 stale, an erased flag (0xFF) by rules of its own.
      {kNor, true, true, 1, 0, 0},
      {kNor, true, true, 0, 1, 1},
      {kNor, true, true, 0xFF, 0, 0},
      {kNor, true, true, 0, 0xFF, 1},
      {kNor, true, true, 1, 0xFF, 1},
      {kNor, true, true, 1, 1, 0},
      {kNor, true, true, 2, 3, 0},
      // One good CRC decides, whatever the flags.
      {kNand, false, true, 9, 1, 1},
      {kNor, true, false, 0, 1, 0},
      {kNand, false, false, 1, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + ": " + std::to_string(c.flag0) + "/" +
                 std::to_string(c.flag1));
    Copy first, second;
    first.crc_ok = c.valid0;
    first.flag = c.flag0;
    second.crc_ok = c.valid1;
    second.flag = c.flag1;
    EXPECT_EQ(choose(first, c.type, second, c.type), c.chosen);
  }
  Copy good;
  good.crc_ok = true;
  EXPECT_EQ(choose(good, kNand, good, kNor), -2);
  EXPECT_EQ(choose(good, 8, good, 8), -2);
}

TEST(BootLoaderEnv, LooksUpTheFirstEntryOfTheExactName) {
  const std::vector<std::string> entries = {"bootargs=one", "boot=two", "bootargs=three", "e=",
                                            "=anon"};
  EXPECT_EQ(value_of(entries, "bootargs"), "one");
  EXPECT_EQ(value_of(entries, "boot"), "two");
  EXPECT_EQ(value_of(entries, "bootarg"), std::nullopt);
  EXPECT_EQ(value_of(entries, "e"), "");
  EXPECT_EQ(value_of(entries, ""), "anon");
  Copy none;
  EXPECT_EQ(value_of(booted_entries(none, none, -1), "bootdelay"), "5");
  EXPECT_EQ(booted_entries(none, none, -2), std::vector<std::string>{});
  // The built-in environment: 180 bytes with its NULs and two more.
  size_t bytes = 2;
  for (const std::string& e : builtin_entries()) bytes += e.size() + 1;
  EXPECT_EQ(bytes, 180u);
}

TEST(BootLoaderEnv, FormatsFirmwareRecords) {
  EXPECT_EQ(record_entry("ker1", 0x2D030209, 4096, 0x07E50301),
            "ker1=name:ker1\tver:0x2d030209\tsize:4096\tdate:0x07e50301 ");
}

}  // namespace
}  // namespace upd::bootenv

// mkupfw's command line: refusals of impossible values and option mistakes,
// and the key files of --genkey.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace upd::test {
namespace {

namespace fs = std::filesystem;

const std::string kUsageHint = "(mkupfw --help for usage)\n";

struct Refusal {
  std::vector<std::string> args;  // after OUT
  std::string message;            // without the "mkupfw: " and the hint
};

// Each refused with status 2, its message and the usage hint, and no image.
TEST(MkupfwCommandLine, RefusesImpossibleValuesAndOptionMistakes) {
  TempDir dir;
  write_file(dir / "k.bin", std::string(3000, 'k'));
  const std::string k = dir / "k.bin";
  const Refusal cases[] = {
      {{"--comp", "2:ker:" + k + ":1.0.0.1:2023/2/29"},
       "DATE 2023/2/29 in \"2:ker:" + k + ":1.0.0.1:2023/2/29\" is no day of the calendar"},
      {{"--comp", "2:ker:" + k + ":1.0.0.1:1900/2/29"},
       "DATE 1900/2/29 in \"2:ker:" + k + ":1.0.0.1:1900/2/29\" is no day of the calendar"},
      {{"--comp", "2:ker:" + k + ":1.0.0.1:2023/4/31"},
       "DATE 2023/4/31 in \"2:ker:" + k + ":1.0.0.1:2023/4/31\" is no day of the calendar"},
      {{"--comp", "2:ker:" + k + ":1.0.0.1:2023/13/1"},
       "DATE 2023/13/1 in \"2:ker:" + k + ":1.0.0.1:2023/13/1\" is no day of the calendar"},
      {{"--comp", "2:ker:" + k + ":1.0.0.1:2023/0/10"},
       "DATE 2023/0/10 in \"2:ker:" + k + ":1.0.0.1:2023/0/10\" is no day of the calendar"},
      {{"--comp", "2:ker:" + k + ":1.0.0.1:2023/10/0"},
       "DATE 2023/10/0 in \"2:ker:" + k + ":1.0.0.1:2023/10/0\" is no day of the calendar"},
      {{"--comp", "2:ker:" + k + ":1.0.0.1:0/1/1"},
       "DATE 0/1/1 in \"2:ker:" + k + ":1.0.0.1:0/1/1\" is no day of the calendar"},
      {{"--comp", "2:ker:" + k + ":1.0.0.1:2023/10/-1"},
       "bad DATE in \"2:ker:" + k + ":1.0.0.1:2023/10/-1\""},
      {{"--comp", "2:ker:" + k + ":0.0.0.0:2023/1/1"},
       "VERSION 0.0.0.0 in \"2:ker:" + k + ":0.0.0.0:2023/1/1\" is 0, which means no version"},
      {{"--entry", "4:tool:0"}, "VERSION 0 in \"4:tool:0\" is 0, which means no version"},
      {{"--entry", "4:tool:1.2.3.256"}, "bad VERSION in \"4:tool:1.2.3.256\""},
      {{"--entry", "4:tool:1.2.3.-4"}, "bad VERSION in \"4:tool:1.2.3.-4\""},
      {{"--bogus"}, "unknown option --bogus"},
      {{"--bogus=1"}, "unknown option --bogus"},
      {{"-x"}, "unknown option -x"},
      {{"--si", "x"}, "unknown option --si"},  // --sign or --signature
      {{"--entry"}, "--entry needs a value"},
      {{"--force", "--entry", "4:tool:1"}, "--force goes with --genkey only"},
      {{"--sign", "--entry", "4:tool:1"}, "--sign takes no --entry"},
      {{"--genkey", "--sign"}, "--genkey and --sign exclude each other"},
      {{"--genkey", "--ai-val", "1"}, "--genkey takes no other option than --force"},
      {{"--layout", "sideways"}, "--layout wants stream or trailer, got \"sideways\""},
      {{"--layout=Stream"}, "--layout wants stream or trailer, got \"Stream\""},
      {{"--layout", "stream", "--entry", "4:tool:1"}, "--layout goes with --key, --signature or --message-out"},
      {{"--genkey", "--layout", "trailer"}, "--genkey takes no other option than --force"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {dir / "out.bin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_program(MKUPFW_BIN, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "mkupfw: " + c.message + "\n" + kUsageHint);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(file_exists(dir / "out.bin"));
  }
}

// Real days (a leap day too) are taken, as yyyy/m/d or as the date word's
// number, and an option may be abbreviated or take its value after '='.
TEST(MkupfwCommandLine, TakesRealDaysRawWordsAndLongOptionForms) {
  TempDir dir;
  write_file(dir / "k.bin", std::string(3000, 'k'));
  const std::string k = dir / "k.bin";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--comp", "2:ker:" + k + ":1.0.0.1:2024/2/29"},
        std::vector<std::string>{"--comp=2:ker:" + k + ":1.0.0.1:0x07E7021C"},
        std::vector<std::string>{"--co", "2:ker:" + k + ":1.0.0.1:2000/2/29", "--ai=3"}}) {
    std::vector<std::string> all = {dir / "out.bin"};
    all.insert(all.end(), args.begin(), args.end());
    const RunResult r = run_program(MKUPFW_BIN, all);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(file_exists(dir / "out.bin"));
    fs::remove(dir / "out.bin");
  }
}

// A component's DATE, as yyyy/m/d or as the date word's number, must name a
// day of the calendar: taken, the header holds the date word (read from the
// entry's bytes); refused, status 2 with the reason and no image.
TEST(MkupfwCommandLine, DateNamesADayOfTheCalendarAsTextAndAsNumber) {
  TempDir dir;
  write_file(dir / "k.bin", std::string(3000, 'k'));
  const std::string k = dir / "k.bin";
  struct Case {
    std::string date;
    uint32_t word;        // the stored date word; 0: refused
    std::string decoded;  // in the refusal of a number: the day it reads as
  };
  const Case cases[] = {
      {"2024/2/29", 0x07E8021D, ""},   {"0x07E8021D", 0x07E8021D, ""},  // leap year
      {"2000/2/29", 0x07D0021D, ""},   {"0x07D0021D", 0x07D0021D, ""},  // leap century
      {"2023/12/31", 0x07E70C1F, ""},  {"0x07E70C1F", 0x07E70C1F, ""},
      {"2023/4/30", 0x07E7041E, ""},   {"132581914", 0x07E70A1A, ""},   // decimal
      {"1/1/1", 0x00010101, ""},       {"0x00010101", 0x00010101, ""},
      {"2023/0/10", 0, ""},            {"0x07E7000A", 0, "2023/0/10"},  // month 0
      {"2023/13/1", 0, ""},            {"0x07E70D01", 0, "2023/13/1"},  // month 13
      {"2023/10/0", 0, ""},            {"0x07E70A00", 0, "2023/10/0"},  // day 0
      {"2023/1/32", 0, ""},            {"0x07E70120", 0, "2023/1/32"},  // day 32
      {"2023/2/29", 0, ""},            {"0x07E7021D", 0, "2023/2/29"},
      {"1900/2/29", 0, ""},            {"0x076C021D", 0, "1900/2/29"},
      {"2023/4/31", 0, ""},            {"0x07E7041F", 0, "2023/4/31"},
      {"0/1/1", 0, ""},                {"0x00000101", 0, "0/1/1"},      // year 0
      {"0", 0, "0/0/0"},               {"0xFFFFFFFF", 0, "65535/255/255"},
  };
  constexpr size_t kEntry2Date = 2 * 80 + 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    const std::string comp = "2:ker:" + k + ":1.0.0.1:" + c.date;
    const RunResult r = run_program(MKUPFW_BIN, {dir / "out.bin", "--comp", comp});
    EXPECT_EQ(r.out, "");
    if (c.word != 0) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const std::string image = read_file(dir / "out.bin");
      ASSERT_GE(image.size(), kEntry2Date + 4);
      uint32_t word = 0;
      for (int i = 3; i >= 0; --i) word = word << 8 | static_cast<uint8_t>(image[kEntry2Date + i]);
      EXPECT_EQ(word, c.word);
      fs::remove(dir / "out.bin");
      continue;
    }
    const std::string why = c.decoded.empty() ? "" : " (" + c.decoded + ")";
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "mkupfw: DATE " + c.date + " in \"" + comp + "\" is no day of the calendar" +
                         why + "\n" + kUsageHint);
    EXPECT_FALSE(file_exists(dir / "out.bin"));
  }
}

fs::perms mode_of(const std::string& path) {
  return fs::symlink_status(path).permissions() & fs::perms::mask;
}

// --genkey: the private key is 0600 from its creation, an existing key file
// (or a link where one would go) is left as it is, --force replaces it.
TEST(MkupfwGenkey, PrivateKeyIs0600AndNothingIsOverwrittenWithoutForce) {
  TempDir dir;
  const std::string priv = dir / "k.key", pub = dir / "k.pem";
  RunResult r = run_program(MKUPFW_BIN, {"--genkey", priv, pub});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(priv), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode_of(pub) & (fs::perms::owner_read | fs::perms::owner_write),
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string old_priv = read_file(priv), old_pub = read_file(pub);

  // Either file existing stops it before any key is made.
  write_file(dir / "other.key", "mine");
  struct Case {
    std::string priv, pub, existing;
  } cases[] = {{priv, dir / "new.pem", priv}, {dir / "new.key", pub, pub}, {dir / "other.key", dir / "n.pem", dir / "other.key"}};
  for (const Case& c : cases) {
    r = run_program(MKUPFW_BIN, {"--genkey", c.priv, c.pub});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mkupfw: " + c.existing + " exists; not overwritten (--force replaces it)\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(file_exists(dir / "new.pem"));
  EXPECT_FALSE(file_exists(dir / "new.key"));
  EXPECT_FALSE(file_exists(dir / "n.pem"));
  EXPECT_EQ(read_file(priv), old_priv);
  EXPECT_EQ(read_file(pub), old_pub);
  EXPECT_EQ(read_file(dir / "other.key"), "mine");

  // A link in the key's place is not followed.
  fs::create_symlink(dir / "target", dir / "link.key");
  r = run_program(MKUPFW_BIN, {"--genkey", dir / "link.key", dir / "link.pem"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "target")));

  // --force: a new pair, the private key 0600 even where a 0644 file was.
  fs::permissions(priv, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  r = run_program(MKUPFW_BIN, {"--genkey", "--force", priv, pub});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("key id ", 0), 0u);
  EXPECT_NE(read_file(priv), old_priv);
  EXPECT_NE(read_file(pub), old_pub);
  EXPECT_EQ(mode_of(priv), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace upd::test

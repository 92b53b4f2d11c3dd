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

// Real days (a leap day too) are taken, a number is the date word as given,
// and an option may be abbreviated or take its value after '='.
TEST(MkupfwCommandLine, TakesRealDaysRawWordsAndLongOptionForms) {
  TempDir dir;
  write_file(dir / "k.bin", std::string(3000, 'k'));
  const std::string k = dir / "k.bin";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--comp", "2:ker:" + k + ":1.0.0.1:2024/2/29"},
        std::vector<std::string>{"--comp=2:ker:" + k + ":1.0.0.1:0x07E7021E"},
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

// The whole program on a virtual camera, run as a subprocess.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/camera_fixture.h"
#include "support/cli_fixture.h"
#include "support/test_util.h"

namespace upd::test {
namespace {

// What the environment loader says on a camera without environment devices.
const std::string kNoEnv = "Cannot access MTD device /dev/mtd1: No such file or directory\n";
// Printed before each refused setter when the environment is absent, after the kNoEnv line the
// loader prints once at start.
const std::string kNotLoaded =
    "Boot environment not loaded: cannot access /dev/mtd1: No such file or directory\n";

class UpdateProgram : public ::testing::Test {
 protected:
  // Runs the simulated program as a subprocess with root_ as the camera's root, so each test
  // starts from an empty tree.
  RunResult run(const std::vector<std::string>& args, const std::string& cwd = "") {
    return run_update_sim(root_.path(), args, cwd);
  }
  // A new temporary directory per test; files written under it are what the program finds on the
  // camera.
  TempDir root_;
};

TEST_F(UpdateProgram, NoArguments) {
  // With no arguments the program only reports the missing environment and exits 0.
  const RunResult r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kNoEnv);
}

TEST_F(UpdateProgram, HelpAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // getopt's message names the program by the path it was run from.
  const std::string bin = UPDATE_SIM_BIN;
  // The -? case exits 255 with the help alone on standard output, while --help exits 0 and adds
  // the version line and the program's own options.
  const Case cases[] = {
      {{"--help"}, 0, "Quorvanta update version: 0.1.0.1\n" + kHelpText + kOwnOptionsHelpText, kNoEnv},
      {{"-?"}, 255, kHelpText, kNoEnv + "Error: Unknow option\n"},
      {{"--bogus", "-N", "123"}, 255, kHelpText,
       kNoEnv + bin + ": unrecognized option '--bogus'\nError: Unknow option\n"},
      // Without a loaded environment no variable can be set; the scan goes
      // on, and each refusal says why first.
      {{"-N", "X", "--bootargs", "Y"}, 255, kHelpText,
       kNoEnv + kNotLoaded + "update sn faild.\n" + kNotLoaded + "update bootargs failed. \n"},
      {{"-l", path_of_length(128)}, 255, kHelpText,
       kNoEnv + "Error: image path too long (128 characters, at most 127)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// --release names the release (the VERSION file) and the build; -v's text
// stays the camera's own.
TEST_F(UpdateProgram, ReleaseNamesVersionAndBuild) {
  RunResult r = run({"--release"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, ::testing::MatchesRegex(std::string("update ") + UPDATE_PROJECT_VERSION +
                                             " \\(build [0-9a-z]+\\)\n"));
  EXPECT_EQ(r.err, kNoEnv);
  r = run({"-v"});
  EXPECT_EQ(r.out, "Quorvanta update version: 0.1.0.1\n");
}

TEST_F(UpdateProgram, ListsAnImageBuiltByMkupfw) {
  // A 3000-byte payload: the listing expects it as 4 K at offset 0x800, and the CRC below covers
  // 4096 bytes from offset 2048.
  write_file(root_ / "k.bin", std::string(3000, 'k'));
  write_file(root_ / "dev/shm/keep", "");
  RunResult r = run_program(
      MKUPFW_BIN, {root_ / "dev/shm/updateFM.bin", "--comp",
                   "2:ker:" + (root_ / "k.bin") + ":45.8.0.3:2023/10/26:0x80008000:2", "--entry",
                   "4:tool:1.0.0.0"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string image = read_file(root_ / "dev/shm/updateFM.bin");
  // Eight hex digits and the terminating null fit in 16 bytes.
  char crc[16];
  // %08X gives upper-case, zero-padded digits, as the listing's crc32 line shows them.
  std::snprintf(crc, sizeof crc, "%08X",
                static_cast<unsigned>(::crc32(
                    0L, reinterpret_cast<const Bytef*>(image.data()) + 2048, 4096)));
  const std::string listing =
      "Image info: \n"
      "ker: \n"
      "offset  = 0x00000800\n"
      "size    = 4 K\n"
      "addr    = 0x80008000\n"
      "flag    = 0x00000002\n"
      "date    = 2023/10/26\n"
      "crc32   = 0x" + std::string(crc) +
      "\nversion = 45.8.0.3\n"
      "tool: \n"
      "version = 1.0.0.0\n";
  // Default path, with two positionals too (they are ignored).
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-l"}, std::vector<std::string>{"--list", "a", "b"}}) {
    r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kNoEnv);
    EXPECT_EQ(r.out, "List upfw /dev/shm/updateFM.bin infomation.\n" + listing);
  }
  // A relative path is relative to the working directory.
  write_file(root_ / "work/x.bin", image);
  // Run with root_/work as the working directory, where x.bin holds the same image.
  r = run({"-l", "x.bin"}, root_ / "work");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "List upfw x.bin infomation.\n" + listing);
}

TEST_F(UpdateProgram, ListingFailure) {
  // No image was written in this test, so opening the default path fails.
  const RunResult r = run({"-l"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "List upfw /dev/shm/updateFM.bin infomation.\n");
  EXPECT_EQ(r.err, kNoEnv +
                       "open output imager: No such file or directory\n"
                       "List upfw /dev/shm/updateFM.bin infomation failed!\n");
  // A failed listing leaves no log file under mnt/nand.
  EXPECT_FALSE(file_exists(root_ / "mnt/nand/upfw.log"));
}

}  // namespace
}  // namespace upd::test

/*
 * Tests that drive update_main with the fake operations on a bare simulated camera and check the
 * exit status, standard output and error, the fake's recorded calls and the update log file. Each
 * test first sets the fake's results and messages, then runs one command line through run(). Tests
 * that read the log first create /mnt/nand with make_log_dir.
 */
#include "cli/run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_fixture.h"
#include "support/sim_camera.h"
#include "cli/options.h"

namespace upd::test {
namespace {

using Calls = std::vector<std::string>;

// The update log as bytes: the code field and the message field, each
// zero-padded to 256 bytes (the message field with whatever the buffer
// still held).
std::string log_bytes(const std::string& code_field, const std::string& message_field) {
  // Each field is padded with zeros to 256 bytes, so the expected log is always 512 bytes; for
  // example, "0\n" becomes 2 bytes followed by 254 zeros.
  std::string a = code_field, b = message_field;
  a.resize(256, '\0');
  b.resize(256, '\0');
  return a + b;
}

class RunSequence : public FakeCliFixture {
 protected:
  // Builds argv from args and runs update_main with fake_ops() inside capture, which returns the
  // status and both output streams.
  Output run(std::vector<std::string> args) {
    Argv a(std::move(args));
    return capture([&] { return update_main(platform(), fake_ops(), a.argc(), a.argv()); });
  }
  std::string log() { return read_file(cam_.path("/mnt/nand/upfw.log")); }
  bool log_exists() { return file_exists(cam_.path("/mnt/nand/upfw.log")); }
  // Creates the log directory by writing an empty file in it.
  void make_log_dir() { write_file(cam_.path("/mnt/nand/keep"), ""); }

  BareCamera cam_;
};

// With no options, the environment is still loaded, and run_image_actions releases it because -u
// was not given.
TEST_F(RunSequence, NothingToDo) {
  const Output o = run({});
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(FakeCli::calls, (Calls{"hs_env_load()", "hs_env_release()"}));
}

// The command-line order does not matter, because run_image_actions always runs pre-flight, -l, -a
// and then -u.
TEST_F(RunSequence, ImageActionsRunInFixedOrder) {
  make_log_dir();
  const Output o = run({"-u", "--list", "/img.bin", "-a"});
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(FakeCli::calls, (Calls{"hs_env_load()", "pre_check(/img.bin)", "list_upfw_info(/img.bin)",
                                   "analysis_img(/img.bin)", "run_update(/img.bin)"}));
  EXPECT_EQ(o.out,
            "List upfw /img.bin infomation.\n"
            "Analysis image /img.bin \n"
            "Begin update /img.bin \n");
  EXPECT_EQ(o.err, "update success!\n");
  EXPECT_EQ(log(), log_bytes("0\n", "update success!\n"));
}

// Only -a and -u run pre_check, and only they can write a log. The image path falls back to
// /dev/shm/updateFM.bin.
TEST_F(RunSequence, ListOnlyNeedsNoPreCheck) {
  const Output o = run({"-l"});
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(FakeCli::calls, (Calls{"hs_env_load()", "list_upfw_info(/dev/shm/updateFM.bin)",
                                   "hs_env_release()"}));
  EXPECT_EQ(o.out, "List upfw /dev/shm/updateFM.bin infomation.\n");
  EXPECT_FALSE(log_exists());
}

// The refusal ends the run before -l. Its code -16 keeps 240 (256 - 16) as the low eight bits of
// the exit status. The refusal is logged because -u was asked for.
TEST_F(RunSequence, RefusedImageIsNotListed) {
  make_log_dir();
  FakeCli::results = {{"pre_check", -16}};
  FakeCli::pre_check_msg = "Firmware is older than the running one\n";
  const Output o = run({"-l", "-u"});
  EXPECT_EQ(o.result, -16);
  EXPECT_EQ(o.result & 0xFF, 240);
  EXPECT_EQ(FakeCli::calls, (Calls{"hs_env_load()", "pre_check(/dev/shm/updateFM.bin)"}));
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, FakeCli::pre_check_msg);
  EXPECT_EQ(log(), log_bytes("-16\n", FakeCli::pre_check_msg));
}

// run_list never calls report_outcome, so its failure leaves no log even though -a was asked for.
TEST_F(RunSequence, ListingFailureEndsWithoutLog) {
  make_log_dir();
  FakeCli::results = {{"list_upfw_info", -1}};
  const Output o = run({"-l", "-a", "x.bin"});
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(FakeCli::calls,
            (Calls{"hs_env_load()", "pre_check(x.bin)", "list_upfw_info(x.bin)"}));
  EXPECT_EQ(o.out, "List upfw x.bin infomation.\n");
  EXPECT_EQ(o.err, "List upfw x.bin infomation failed!\n");
  EXPECT_FALSE(log_exists());
}

// run_analysis logs only on failure, and the failure stops the run before run_update.
TEST_F(RunSequence, AnalysisFailureIsLogged) {
  make_log_dir();
  FakeCli::results = {{"analysis_img", -1}};
  FakeCli::analysis_msg = "analysis_img===open output imager\n\n";
  const Output o = run({"-a", "-u"});
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(FakeCli::calls, (Calls{"hs_env_load()", "pre_check(/dev/shm/updateFM.bin)",
                                   "analysis_img(/dev/shm/updateFM.bin)"}));
  EXPECT_EQ(o.out, "Analysis image /dev/shm/updateFM.bin \n");
  EXPECT_EQ(o.err, FakeCli::analysis_msg);
  EXPECT_EQ(log(), log_bytes("-1\n", FakeCli::analysis_msg));
}

// A positive code such as 18 (0x12) gets its ErrCode text in both standard error and the log.
TEST_F(RunSequence, UpdateResultIsLoggedWithItsText) {
  make_log_dir();
  FakeCli::results = {{"run_update", 18}};
  const Output o = run({"-u"});
  EXPECT_EQ(o.result, 18);
  EXPECT_EQ(o.err, "ErrCode(0x00000012) \n");
  EXPECT_EQ(log(), log_bytes("18\n", "ErrCode(0x00000012) \n"));
}

// An earlier log sets had_log. The notice ends without a newline, so the update's message follows
// it on the same line. The rm command is recorded by the simulator.
TEST_F(RunSequence, OldLogIsRemovedBeforeTheUpdate) {
  write_file(cam_.path("/mnt/nand/upfw.log"), "old");
  FakeCli::results = {{"run_update", -2}};
  const Output o = run({"-u"});
  EXPECT_EQ(o.result, -2);
  EXPECT_EQ(o.out, "Begin update /dev/shm/updateFM.bin \n");
  EXPECT_EQ(o.err, "Has update, update again!verify update firmware faild!\n");
  EXPECT_EQ(read_file(cam_.path("/sim/commands.log")), "rm -f /mnt/nand/upfw.log\n");
  EXPECT_EQ(log(), log_bytes("-2\n", "verify update firmware faild!\n"));
}

// A failing -N during the option scan stops the run before any image action, and the help text
// goes to standard output.
TEST_F(RunSequence, ScanFailureRunsNoImageAction) {
  FakeCli::results = {{"set_sn", -1}};
  const Output o = run({"-u", "-l", "-N", "x"});
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(FakeCli::calls, (Calls{"hs_env_load()", "set_sn(x)"}));
  EXPECT_EQ(o.err, "update sn faild.\n");
  EXPECT_EQ(o.out, kHelpText);
  EXPECT_FALSE(log_exists());
}

}  // namespace
}  // namespace upd::test

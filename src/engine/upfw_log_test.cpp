/*
 * Tests the update log writer, the stale-log removal and the result texts against a simulated
 * camera root, capturing the return value, standard output and standard error. Each log is
 * compared byte for byte as two zero-padded 256-byte fields. Fault strings make chosen open, write
 * or unlink calls fail. Whole simulated update runs show when an earlier log is replaced, removed
 * or left in place.
 */
#include "engine/upfw_log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include <map>

#include "support/camera_fixture.h"
#include "support/cli_fixture.h"
#include "support/sim_camera.h"
#include "support/update_run_fixture.h"

namespace upd::test {
namespace {

// Pads text with zeros to 256 bytes, the size of one log field.
std::string field(std::string text) {
  text.resize(256, '\0');
  return text;
}

class UpfwLog : public ::testing::Test {
 protected:
  // Writing a file there gives the log its directory; UpfwLogNoDir, without it, sees the open
  // fail.
  void SetUp() override { write_file(cam_.path("/mnt/nand/keep"), ""); }
  std::string log() { return read_file(cam_.path("/mnt/nand/upfw.log")); }
  BareCamera cam_;
};

TEST_F(UpfwLog, Success) {
  // Proves the truncation: after the write the file is exactly 512 bytes, not 600.
  write_file(cam_.path("/mnt/nand/upfw.log"), std::string(600, 'x'));  // truncated
  char msg[256];
  upfw_result_text(0, msg);
  const Output o = capture([&] { return upfw_log_write(platform(), 0, msg); });
  EXPECT_EQ(o.result, 256);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "update success!\n");
  EXPECT_EQ(log(), field("0\n") + field("update success!\n"));
}

TEST_F(UpfwLog, EmptyMessageShowsTheCodeTail) {
  const Output o = capture([] { return upfw_log_write(platform(), -16, ""); });
  EXPECT_EQ(o.result, 256);
  EXPECT_EQ(o.err, "");
  // The buffer still holds "-16\n"; the empty message writes only a zero at byte 0, leaving "\0"
  // "16\n" in the second field.
  EXPECT_EQ(log(), field("-16\n") + field(std::string("\0" "16\n", 4)));
}

TEST_F(UpfwLog, ShortMessageKeepsTheRestOfTheCodeText) {
  capture([] { return upfw_log_write(platform(), -123456, "ab"); });
  // "ab" and its zero cover bytes 0 to 2 of "-123456\n", so bytes 3 to 7 keep "3456\n": 8 bytes
  // before the padding.
  EXPECT_EQ(log(), field("-123456\n") + field(std::string("ab\0" "3456\n", 8)));
}

TEST_F(UpfwLog, LongMessageIsCutInTheFileOnly) {
  const std::string msg(300, 'm');
  const Output o = capture([&] { return upfw_log_write(platform(), -1, msg.c_str()); });
  EXPECT_EQ(o.result, 256);
  EXPECT_EQ(o.err, msg);
  // Standard error gets all 300 characters, while snprintf keeps 255 and the terminating zero in
  // the field.
  EXPECT_EQ(log(), field("-1\n") + field(std::string(255, 'm')));
}

TEST_F(UpfwLog, WriteFailures) {
  struct Case {
    const char* fault;
    std::string err;
    std::string file;
  };
  // The first case fails the first write, so nothing is echoed and the log is removed. The second
  // lets the first field through and fails the second write, so the message is echoed and "-1\n"
  // stays in the file.
  const Case cases[] = {
      {"write /mnt/nand/upfw.log errno=ENOSPC",
       "write /mnt/nand/upfw.log: No space left on device\n", ""},
      {"write /mnt/nand/upfw.log after=1 errno=EIO",
       "update faild!\nwrite upfw.log: Input/output error\n", field("-1\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    cam_.set_faults(std::string(c.fault) + "\n");
    const Output o = capture([] { return upfw_log_write(platform(), -1, "update faild!\n"); });
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(log(), c.file);
  }
}

TEST(UpfwLogNoDir, OpenFailureIsReported) {
  BareCamera cam;
  const Output o = capture([] { return upfw_log_write(platform(), 0, "update success!\n"); });
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "open /mnt/nand/upfw.log: No such file or directory\n");
  // With no directory the open fails, and the removal finds nothing to remove.
  EXPECT_FALSE(file_exists(cam.path("/mnt/nand/upfw.log")));
}

TEST_F(UpfwLog, LinkInItsPlaceIsNotFollowed) {
  const std::string target = cam_.path("/etc/shadow");
  write_file(target, "secret\n");
  // O_NOFOLLOW makes the open fail with ELOOP, so the link's target keeps its content.
  ASSERT_EQ(::symlink(target.c_str(), cam_.path("/mnt/nand/upfw.log").c_str()), 0);
  const Output o = capture([] { return upfw_log_write(platform(), 0, "update success!\n"); });
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.err, "open /mnt/nand/upfw.log: Too many levels of symbolic links\n");
  EXPECT_EQ(read_file(target), "secret\n");
}

// The log of an earlier run never reads as this run's result: an update
// removes it before it writes anything, and a log that cannot be written is
// reported (the exit status stays the run's).
TEST(UpfwLogStale, EarlierLogNeverStandsForThisRun) {
  const std::string old_log = field("0\n") + field("update success!\n");
  const std::string refused_log = field("-1\n") + field("open output imager\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string faults;
    int status;
    std::string err_tail;  // the end of standard error
    std::string log;       // "-": no log file
    bool flash_unchanged;
  };
  const std::string rofs = "open /mnt/nand/upfw.log: Read-only file system\n";
  // A refused image yields status 255 and a log holding -1 and the refusal text. When the log
  // cannot be opened or written, the old log is removed. An update that runs still changes flash
  // and exits 0. On a read-only directory even the unlink fails, so the old log stays and both
  // failures are reported.
  const Case cases[] = {
      {"refused image, log writable", {"-u", "/dev/shm/none.bin"}, "", 255,
       "open output imager\n: No such file or directory\nopen output imager\n", refused_log, true},
      {"refused image, log cannot be opened", {"-u", "/dev/shm/none.bin"},
       "open /mnt/nand/upfw.log errno=EACCES\n", 255,
       "open output imager\n: No such file or directory\nopen /mnt/nand/upfw.log: Permission denied\n",
       "-", true},
      {"refused image, no space for the log", {"-u", "/dev/shm/none.bin"},
       "write /mnt/nand/upfw.log errno=ENOSPC\n", 255,
       "open output imager\n: No such file or directory\nwrite /mnt/nand/upfw.log: No space left on device\n",
       "-", true},
      {"update, log cannot be opened", {"-u"}, "open /mnt/nand/upfw.log errno=EACCES\n", 0,
       "open /mnt/nand/upfw.log: Permission denied\n", "-", false},
      {"analysis refused, log cannot be opened", {"-a", "/dev/shm/none.bin"},
       "open /mnt/nand/upfw.log errno=EACCES\n", 255,
       "open output imager\n: No such file or directory\nopen /mnt/nand/upfw.log: Permission denied\n",
       "-", true},
      {"read-only log directory: reported, nothing else to do", {"-u", "/dev/shm/none.bin"},
       "open /mnt/nand/upfw.log errno=EROFS\nunlink /mnt/nand/upfw.log errno=EROFS\n", 255,
       "open output imager\n: No such file or directory\n" + rofs +
           "Error: cannot remove the update log /mnt/nand/upfw.log: Read-only file system\n",
       old_log, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateCamera cam(update_camera_spec(1));
    cam.put_image(update_image_spec());
    // The old success log is planted before each run, so every case shows whether it was replaced,
    // removed or left.
    cam.write("/mnt/nand/upfw.log", old_log);
    std::map<std::string, std::string> before;
    // The bytes of every partition, taken before and after, tell whether the run touched flash.
    for (const auto& p : cam.config().parts) before[p.name] = cam.device_bytes(p.name);
    cam.set_faults(c.faults);
    const RunResult r = run_update_sim(cam.root(), c.args);
    EXPECT_EQ(r.status, c.status);
    ASSERT_GE(r.err.size(), c.err_tail.size()) << r.err;
    // Only the end of standard error is compared: the last lines each case is about.
    EXPECT_EQ(r.err.substr(r.err.size() - c.err_tail.size()), c.err_tail) << r.err;
    const std::string log_path = cam.path("/mnt/nand/upfw.log");
    EXPECT_EQ(file_exists(log_path) ? read_file(log_path) : "-", c.log);
    std::map<std::string, std::string> after;
    for (const auto& p : cam.config().parts) after[p.name] = cam.device_bytes(p.name);
    EXPECT_EQ(after == before, c.flash_unchanged);
  }
}

TEST(UpfwResultText, Messages) {
  const std::pair<int, std::string> cases[] = {
      {0, "update success!\n"},
      {-1, "update faild!\n"},
      {-2, "verify update firmware faild!\n"},
      {-4, "update ptb partition faild!\n"},
      {-9, "update kernel partition faild!\n"},
      {-10, "update filesys partition faild!\n"},
      {18, "ErrCode(0x00000012) \n"},
      {-3, "ErrCode(0xfffffffd) \n"},
      {0x1234abcd, "ErrCode(0x1234abcd) \n"},
  };
  for (const auto& [code, text] : cases) {
    char msg[256];
    // Filling with 'z' makes the comparison fail unless upfw_result_text writes its own
    // terminating zero.
    std::memset(msg, 'z', sizeof msg);
    upfw_result_text(code, msg);
    EXPECT_EQ(std::string(msg), text) << code;
  }
}

}  // namespace
}  // namespace upd::test

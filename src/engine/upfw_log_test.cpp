#include "engine/upfw_log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "support/cli_fixture.h"
#include "support/sim_camera.h"

namespace upd::test {
namespace {

std::string field(std::string text) {
  text.resize(256, '\0');
  return text;
}

class UpfwLog : public ::testing::Test {
 protected:
  void SetUp() override { write_file(cam_.path("/mnt/nand/keep"), ""); }
  std::string log() { return read_file(cam_.path("/mnt/nand/upfw.log")); }
  BareCamera cam_;
};

TEST_F(UpfwLog, Success) {
  write_file(cam_.path("/mnt/nand/upfw.log"), std::string(600, 'x'));  // truncated
  char msg[256];
  upfw_result_text(0, msg);
  const Output o = capture([&] { return upfw_log_write(0, msg); });
  EXPECT_EQ(o.result, 256);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "update success!\n");
  EXPECT_EQ(log(), field("0\n") + field("update success!\n"));
}

TEST_F(UpfwLog, EmptyMessageShowsTheCodeTail) {
  const Output o = capture([] { return upfw_log_write(-16, ""); });
  EXPECT_EQ(o.result, 256);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(log(), field("-16\n") + field(std::string("\0" "16\n", 4)));
}

TEST_F(UpfwLog, ShortMessageKeepsTheRestOfTheCodeText) {
  capture([] { return upfw_log_write(-123456, "ab"); });
  EXPECT_EQ(log(), field("-123456\n") + field(std::string("ab\0" "3456\n", 8)));
}

TEST_F(UpfwLog, LongMessageIsCutInTheFileOnly) {
  const std::string msg(300, 'm');
  const Output o = capture([&] { return upfw_log_write(-1, msg.c_str()); });
  EXPECT_EQ(o.result, 256);
  EXPECT_EQ(o.err, msg);
  EXPECT_EQ(log(), field("-1\n") + field(std::string(255, 'm')));
}

TEST_F(UpfwLog, WriteFailures) {
  struct Case {
    const char* fault;
    std::string err;
    std::string file;
  };
  const Case cases[] = {
      {"write /mnt/nand/upfw.log errno=ENOSPC",
       "write /mnt/nand/upfw.log: No space left on device\n", ""},
      {"write /mnt/nand/upfw.log after=1 errno=EIO",
       "update faild!\nwrite upfw.log: Input/output error\n", field("-1\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    cam_.set_faults(std::string(c.fault) + "\n");
    const Output o = capture([] { return upfw_log_write(-1, "update faild!\n"); });
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(log(), c.file);
  }
}

TEST(UpfwLogNoDir, OpenFailureIsReported) {
  BareCamera cam;
  const Output o = capture([] { return upfw_log_write(0, "update success!\n"); });
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "open /mnt/nand/upfw.log: No such file or directory\n");
  EXPECT_FALSE(file_exists(cam.path("/mnt/nand/upfw.log")));
}

TEST_F(UpfwLog, LinkInItsPlaceIsNotFollowed) {
  const std::string target = cam_.path("/etc/shadow");
  write_file(target, "secret\n");
  ASSERT_EQ(::symlink(target.c_str(), cam_.path("/mnt/nand/upfw.log").c_str()), 0);
  const Output o = capture([] { return upfw_log_write(0, "update success!\n"); });
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.err, "open /mnt/nand/upfw.log: Too many levels of symbolic links\n");
  EXPECT_EQ(read_file(target), "secret\n");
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
    std::memset(msg, 'z', sizeof msg);
    upfw_result_text(code, msg);
    EXPECT_EQ(std::string(msg), text) << code;
  }
}

}  // namespace
}  // namespace upd::test

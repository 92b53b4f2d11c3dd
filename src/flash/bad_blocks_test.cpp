// The flash layer's bad-block walk on a NAND device of the virtual camera:
// which blocks it asks about, in which order, and where it ends.
#include "flash/bad_blocks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/platform_wrapper.h"
#include "support/sim_camera.h"

namespace upd::test {
namespace {

constexpr uint32_t kErase = 0x4000;
constexpr uint32_t kBlocks = 6;
constexpr uint64_t kSize = uint64_t{kErase} * kBlocks;

// Forwards to the camera and keeps the offset of every bad-block query.
class QueryLog : public PlatformWrapper {
 public:
  using PlatformWrapper::PlatformWrapper;
  std::vector<uint64_t> asked;
  int mtd_get_bad_block(int fd, uint64_t offset) override {
    asked.push_back(offset);
    return PlatformWrapper::mtd_get_bad_block(fd, offset);
  }
};

// /dev/mtd9: kBlocks NAND erase blocks of kErase bytes, `bad` a list of
// block numbers ("1,2"), open for reading.
class FlashWalk : public ::testing::Test {
 protected:
  void make_device(const std::string& bad) {
    cam_.write("/dev/mtd9", std::string(kSize, '\xFF'));
    cam_.write("/dev/mtd9.info", "type=4\nerasesize=" + std::to_string(kErase) +
                                     "\nwritesize=2048\noobsize=64\n" +
                                     (bad.empty() ? "" : "bad=" + bad + "\n"));
    fd_ = static_cast<Platform&>(log_).open("/dev/mtd9", O_RDONLY);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) log_.close(fd_);
  }

  BareCamera cam_;
  QueryLog log_{cam_.sim()};
  int fd_ = -1;
};

TEST_F(FlashWalk, AsksEachBlockOnceInOrderAndEndsWhereItShould) {
  struct Case {
    const char* name;
    std::string bad;
    uint32_t start;               // block number
    uint64_t end;                 // bytes
    uint32_t stop_at;             // at_bad stops at this block number (kBlocks: never)
    int result;
    uint64_t ended_at;            // bytes
    std::vector<uint64_t> asked;  // block numbers
    std::vector<uint64_t> told;   // block numbers handed to at_bad
  };
  const Case cases[] = {
      {"good first block", "", 0, kSize, kBlocks, flash::kGoodBlock, 0, {0}, {}},
      {"from a later block", "", 3, kSize, kBlocks, flash::kGoodBlock, 3 * kErase, {3}, {}},
      {"bad blocks passed one after the other", "1,2", 1, kSize, kBlocks, flash::kGoodBlock,
       3 * kErase, {1, 2, 3}, {1, 2}},
      {"bad last block: nothing asked at the end", "5", 5, kSize, kBlocks, flash::kEndReached,
       kSize, {5}, {5}},
      {"an end inside the device", "2,3", 2, 3 * kErase, kBlocks, flash::kEndReached,
       3 * kErase, {2}, {2}},
      {"start at the end: nothing asked", "", kBlocks, kSize, kBlocks, flash::kEndReached,
       kSize, {}, {}},
      {"stopped at a bad block", "1,2", 1, kSize, 2, flash::kStoppedAtBad, 2 * kErase, {1, 2},
       {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_device(c.bad);
    log_.asked.clear();
    std::vector<uint64_t> told;
    uint64_t block = uint64_t{c.start} * kErase;
    const int r = flash::walk_to_good_block(log_, fd_, &block, kErase, c.end, [&](uint64_t b) {
      told.push_back(b / kErase);
      return b / kErase == c.stop_at ? flash::AtBad::stop : flash::AtBad::pass;
    });
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(block, c.ended_at);
    std::vector<uint64_t> asked;
    for (const uint64_t offset : log_.asked) {
      EXPECT_EQ(offset % kErase, 0u);
      asked.push_back(offset / kErase);
    }
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(told, c.told);
    log_.close(fd_);
    fd_ = -1;
  }
}

// A failed query ends the walk with its result and errno, at the block asked.
TEST_F(FlashWalk, FailedQueryEndsTheWalkAtTheBlockAsked) {
  // Without an end, a walk past the last bad block asks at the device end,
  // which the driver refuses.
  make_device("5");
  uint64_t block = 5 * kErase;
  errno = 0;
  EXPECT_LT(flash::walk_to_good_block(log_, fd_, &block, kErase, flash::kNoEnd,
                                      [](uint64_t) { return flash::AtBad::pass; }),
            0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(block, kSize);
  EXPECT_EQ(log_.asked, (std::vector<uint64_t>{5 * kErase, kSize}));

  cam_.set_faults("badblock /dev/mtd9 errno=EIO\n");
  block = 2 * kErase;
  errno = 0;
  EXPECT_LT(flash::walk_to_good_block(log_, fd_, &block, kErase, kSize,
                                      [](uint64_t) { return flash::AtBad::pass; }),
            0);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(block, 2 * kErase);
  EXPECT_LT(flash::block_is_bad(log_, fd_, 0), 0);
}

TEST_F(FlashWalk, BlockIsBadAnswersOneOrZero) {
  make_device("0,4");
  for (uint32_t b = 0; b < kBlocks; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(flash::block_is_bad(log_, fd_, uint64_t{b} * kErase), b == 0 || b == 4 ? 1 : 0);
  }
}

}  // namespace
}  // namespace upd::test

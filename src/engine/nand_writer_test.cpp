/*
 * Drives the NAND writer against a simulated partition and checks each call's return code,
 * standard output and error, the flash contents afterwards, whether the external erase ran, and
 * what the write trace file holds. Successful writes cover an image offset, a padded short last
 * page and a zero-length component. A parameterized table provokes each failure code with a fault
 * rule or a short image. The last tests pin down the trace file across calls, with its directory
 * missing, and with a symbolic link in its place.
 */
#include "engine/nand_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "support/nand_fixture.h"

namespace upd::test {
namespace {

using NandWriter = NandFixture;

// Every call prints this on standard output, whether it succeeds or fails; the failure table
// expects it too.
constexpr const char* kStdout = "nand_flash_write_file===";
// The write crosses two erase-block boundaries, so the writer must handle more than one block.
constexpr uint32_t kSize = 20 * kPage;  // two and a half erase blocks

TEST_F(NandWriter, WritesComponentFromImageOffset) {
  const std::string data = component(kSize);
  // The trailing bytes check that the writer stops at the job's size and copies nothing more from
  // the image.
  make_image(data + "trailing bytes of the image");
  EXPECT_EQ(write(job(kSize, 0)), 0);
  EXPECT_EQ(out_, kStdout);
  EXPECT_EQ(err_, "");
  EXPECT_EQ(flash(), layout(data, {}, {0, 1, 2}));
  EXPECT_EQ(commands(), kErase);
  EXPECT_EQ(get(kWriteTracePath), kTraceStart);
}

TEST_F(NandWriter, PadFillsShortLastPageWith0xFF) {
  // 2 pages and 1 byte with pad 1 take three pages; the third holds that one byte followed by
  // 0xFF, and everything after the data reads 0xFF.
  const std::string data = component(2 * kPage + 1);
  make_image(data);
  EXPECT_EQ(write(job(2 * kPage + 1, 1)), 0);
  EXPECT_EQ(err_, "");
  const std::string f = flash();
  EXPECT_EQ(f.substr(0, data.size()), data);
  EXPECT_EQ(f.substr(data.size()), std::string(kDevSize - data.size(), '\xFF'));
  EXPECT_EQ(f, layout(data, {}, {0}));
}

TEST_F(NandWriter, SizeZeroOnlyErases) {
  make_image("");
  // A zero-length component still erases the whole partition, so every byte reads 0xFF.
  EXPECT_EQ(write(job(0, 0)), 0);
  EXPECT_EQ(err_, "");
  EXPECT_EQ(flash(), std::string(kDevSize, '\xFF'));
  EXPECT_EQ(commands(), kErase);
}

// Every failure of the writer, with what it leaves on flash.
struct WriterFailure {
  const char* name;
  std::string info_keys;     // further lines of the partition's info file
  std::string faults;        // fault rules
  int64_t image_bytes;       // component bytes present in the image; -1: no image
  uint32_t size;
  uint32_t pad;
  const char* dev;
  int code;
  std::string err;
  int64_t written_pages;     // -1: untouched; otherwise erased with this many pages written
  bool erase_ran;
  std::string trace;
};

class NandWriterFailure : public NandFixture, public ::testing::WithParamInterface<WriterFailure> {};

TEST_P(NandWriterFailure, CodeMessageAndFlash) {
  const WriterFailure& c = GetParam();
  make_partition(c.info_keys);
  const std::string data = component(c.size);
  // An image_bytes value below the component's size gives an image that ends early; -1 creates no
  // image, so opening it fails with code 5.
  if (c.image_bytes >= 0) make_image(data.substr(0, static_cast<size_t>(c.image_bytes)));
  faults(c.faults);

  // In LongerThanGoodBlocks, bad=4,5 leaves four good 16384-byte blocks, 65536 bytes, one byte
  // short of 65537. In BadBlockQueryWhileWriting, six fit queries run, one per block, and the
  // seventh passes block 0. The eighth query fails at block 1, after that block's 8 pages are
  // written.
  EXPECT_EQ(write(job(c.size, c.pad, "ker2", c.dev)), c.code);
  EXPECT_EQ(out_, kStdout);
  EXPECT_EQ(err_, c.err);
  if (c.written_pages < 0) {
    EXPECT_EQ(flash(), untouched());
  } else {
    EXPECT_EQ(flash(), layout(data.substr(0, c.written_pages * kPage), {}, {0, 1, 2}));
  }
  // Whether flash_erase appears in the command log separates refusals made before the erase from
  // failures after it.
  EXPECT_EQ(commands().find("flash_erase") != std::string::npos, c.erase_ran);
  EXPECT_EQ(get(kWriteTracePath), c.trace);
}

// 98305 bytes with pad need 49 pages, but the partition has only 48, so code 7 is returned before
// anything is erased.
const std::string kFitLine =
    "Image 98305 bytes, NAND page 2048 bytes, OOB area 64 bytes, device size 98304 bytes\n"
    "Input file does not fit into device!\n";
const std::string kTraceBadBlock = std::string(kTraceStart) + "ioctl get bad block==ret:-1\n";

INSTANTIATE_TEST_SUITE_P(
    Codes, NandWriterFailure,
    ::testing::Values(
        WriterFailure{"EraseFails", "", "command /usr/sbin/flash_erase status=1\n", kSize, kSize, 0,
                      kDev, 1, "Fail on erase mtd device!\n", -1, true, kTraceStart},
        WriterFailure{"DeviceMissing", "", "", kSize, kSize, 0, "/dev/mtd9", 2,
                      "open flash: No such file or directory\n", -1, false, kTraceStart},
        WriterFailure{"GeometryRequestFails", "", "getinfo /dev/mtd5 errno=EIO\n", kSize, kSize, 0,
                      kDev, 3, "MEMGETINFO: Input/output error\n", -1, false, kTraceStart},
        WriterFailure{"Oob224", "oobsize=224\nwritesize=4096\n", "", kSize, kSize, 0, kDev, 4,
                      "Unknown flash (not normal NAND)\n", -1, false, kTraceStart},
        WriterFailure{"ImageMissing", "", "", -1, kSize, 0, kDev, 5, "open input file.\n", -1, false,
                      kTraceStart},
        WriterFailure{"NotPageAligned", "", "", kSize + 1, kSize + 1, 0, kDev, 6,
                      "file is not page aligned.\n", -1, false, kTraceStart},
        // Longer than the partition by less than a page: refused before the erase.
        WriterFailure{"LongerThanDevice", "", "", kDevSize + 1, kDevSize + 1, 1, kDev, 7, kFitLine,
                      -1, false, kTraceStart},
        // Fits the partition but not its good blocks: refused before the erase.
        WriterFailure{"LongerThanGoodBlocks", "bad=4,5\n", "", 4 * kBlock + 1, 4 * kBlock + 1, 1,
                      kDev, 7,
                      "Image 65537 bytes, NAND page 2048 bytes, OOB area 64 bytes, device size "
                      "98304 bytes\nInput file does not fit into device!\n",
                      -1, false, kTraceStart},
        // The fit check's third query fails: nothing erased yet.
        WriterFailure{"BadBlockQueryBeforeErase", "", "badblock /dev/mtd5 after=2 errno=EIO\n",
                      kSize, kSize, 0, kDev, 8, "ioctl get bad block: Input/output error\n", -1,
                      false, kTraceBadBlock},
        // Six fit queries and the first block's pass; the second block's query fails.
        WriterFailure{"BadBlockQueryWhileWriting", "", "badblock /dev/mtd5 after=7 errno=EIO\n",
                      kSize, kSize, 0, kDev, 8, "ioctl get bad block: Input/output error\n", 8,
                      true, kTraceBadBlock},
        WriterFailure{"ImageEndsInsidePage", "", "", 5 * kPage + 100, kSize, 0, kDev, 9,
                      "File I/O error on input file.\n", 5, true, kTraceStart},
        WriterFailure{"PageWriteFails", "", "pwrite /dev/mtd5 after=3 errno=EIO\n", kSize, kSize, 0,
                      kDev, 10, "Pwrite file to mtd fail.\n", 3, true, kTraceStart},
        WriterFailure{"ImageEndsAtPage", "", "", 5 * kPage, kSize, 0, kDev, 11,
                      "read file return 0 size!\nData was only partially written due to error\n", 5,
                      true, kTraceStart}),
    [](const auto& info) { return std::string(info.param.name); });

// The second trace holds only the start marker, without the first call's bad-block line, so each
// write recreates the file instead of appending to it.
TEST_F(NandWriter, TraceHoldsOnlyTheLastCall) {
  const std::string data = component(kSize);
  make_image(data);
  // With times=1 the fault fires once, so the repeated write succeeds.
  faults("badblock /dev/mtd5 after=7 times=1 errno=EIO\n");
  EXPECT_EQ(write(job(kSize, 0)), 8);
  EXPECT_EQ(get(kWriteTracePath), kTraceBadBlock);
  EXPECT_EQ(write(job(kSize, 0)), 0);
  EXPECT_EQ(get(kWriteTracePath), kTraceStart);
  EXPECT_EQ(flash(), layout(data, {}, {0, 1, 2}));
}

TEST_F(NandWriter, MissingTraceDirectoryDoesNotStopTheWrite) {
  // The trace cannot be created without its directory, yet the write still returns 0 and prints
  // nothing to standard error.
  std::filesystem::remove_all(host("/mnt/nand3"));
  const std::string data = component(kSize);
  make_image(data);
  EXPECT_EQ(write(job(kSize, 0)), 0);
  EXPECT_EQ(err_, "");
  EXPECT_EQ(flash(), layout(data, {}, {0, 1, 2}));
}

// A link at the trace path must leave its target's content unchanged and the link itself in place,
// while the write still succeeds.
TEST_F(NandWriter, TraceIsNeverWrittenThroughALink) {
  const std::string target = host("/etc/passwd");
  std::filesystem::create_directories(host("/etc"));
  write_file(target, "root:x:0:0\n");
  std::filesystem::create_symlink(target, host(kWriteTracePath));
  const std::string data = component(kSize);
  make_image(data);
  EXPECT_EQ(write(job(kSize, 0)), 0);
  EXPECT_EQ(err_, "");
  EXPECT_EQ(read_file(target), "root:x:0:0\n");
  EXPECT_TRUE(std::filesystem::is_symlink(host(kWriteTracePath)));
  EXPECT_EQ(flash(), layout(data, {}, {0, 1, 2}));
}

}  // namespace
}  // namespace upd::test

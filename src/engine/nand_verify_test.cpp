/*
 * Runs the NAND writer and the read-back verifier together on a fixture partition. Each test
 * builds a partition, optionally with bad erase blocks or another geometry, and an image holding a
 * generated component. It then writes the component and checks it, comparing the return codes,
 * standard output and error text, the flash contents and the stored firmware record. Parameterized
 * suites cover bad-block layouts, page geometries and each verifier failure code. Single tests
 * cover a half-filled last page, records for several partitions, size zero, and blocks that turn
 * bad between the write and the check.
 */
#include "engine/nand_verify.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/nand_fixture.h"

namespace upd::test {
namespace {

using NandVerify = NandFixture;

// The ker2 record a verified write stores; %u takes the component size, and the version and date
// are the job's (0x2D03020A and 0x07E50416, as the record test checks field by field).
constexpr const char* kKer2Record = "name:ker2\tver:0x2d03020a\tsize:%u\tdate:0x07e50416 ";
// The ker1 record the failure tests expect to find unchanged after every failed check.
constexpr const char* kKer1Record = "name:ker1\tver:0x2d030209\tsize:4096\tdate:0x07e50301 ";

// 128 bytes hold either record format with any 32-bit size.
std::string record_text(const char* format, uint32_t size) {
  char text[128];
  std::snprintf(text, sizeof(text), format, size);
  return text;
}

// Writer and verifier walk the same pages around bad blocks.
struct BadBlockCase {
  const char* name;
  std::string bad_key;
  std::set<uint32_t> bad;
  uint32_t size;
  // Indices of the erase blocks that receive the data, in order, as the layout helper places it.
  std::vector<uint32_t> blocks;  // where the data's erase blocks land
  // Both walks report the same bad blocks, so the writer's and the verifier's standard error must
  // be equal.
  std::string messages;          // of the writer and of the verifier alike
};

class NandBadBlocks : public NandFixture, public ::testing::WithParamInterface<BadBlockCase> {};

// One partition per case: write, compare flash with the expected layout, then verify with the
// right CRC and expect success, the same messages and the ker2 record.
TEST_P(NandBadBlocks, WriterAndVerifierAgree) {
  const BadBlockCase& c = GetParam();
  make_partition("bad=" + c.bad_key + "\n");
  const std::string data = component(c.size);
  make_image(data);
  const write_job j = job(c.size);

  EXPECT_EQ(write(j), 0);
  EXPECT_EQ(err_, c.messages);
  EXPECT_EQ(flash(), layout(data, c.bad, c.blocks));

  EXPECT_EQ(check(j, crc_of(data)), 0);
  EXPECT_EQ(err_, c.messages);
  EXPECT_EQ(out_, crc_lines(c.size, crc_of(data), crc_of(data)));
  EXPECT_EQ(stored_record("ker2"), record_text(kKer2Record, c.size));
}

// RunAtStart: 3.5 blocks plus a byte need 4 blocks, so with 0 and 1 bad they land on 2 to 5.
// RunAtEndFillsTheRest: 4 blocks fill 0 to 3, and the walk stops when nothing remains, so bad
// blocks 4 and 5 are never reached and nothing is printed. Scattered: data on 0, 2 and 4 reports
// only 0x4000 and 0xc000; block 5 comes after the data's end.
INSTANTIATE_TEST_SUITE_P(
    Layouts, NandBadBlocks,
    ::testing::Values(
        BadBlockCase{"RunAtStart", "0,1", {0, 1}, 3 * kBlock + kBlock / 2 + 1, {2, 3, 4, 5},
                     bad_message(0) + bad_message(0x4000)},
        BadBlockCase{"RunInMiddle", "2,3", {2, 3}, 3 * kBlock, {0, 1, 4},
                     bad_message(0x8000) + bad_message(0xc000)},
        BadBlockCase{"RunAtEndFillsTheRest", "4,5", {4, 5}, 4 * kBlock, {0, 1, 2, 3}, ""},
        BadBlockCase{"Scattered", "1,3,5", {1, 3, 5}, 2 * kBlock + 3 * kPage + 7, {0, 2, 4},
                     bad_message(0x4000) + bad_message(0xc000)},
        BadBlockCase{"AllButLast", "0,1,2,3,4", {0, 1, 2, 3, 4}, kBlock, {5},
                     bad_message(0) + bad_message(0x4000) + bad_message(0x8000) +
                         bad_message(0xc000) + bad_message(0x10000)}),
    [](const auto& info) { return std::string(info.param.name); });

// The five accepted geometries, and one that is not.
struct GeometryCase {
  uint32_t page;
  uint32_t oob;
  // Whether nand_geometry_accepted should hold for this page and OOB pair.
  bool accepted;
};

class NandGeometry : public NandFixture, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(NandGeometry, WriteAndVerify) {
  const GeometryCase& c = GetParam();
  // An erase block of four pages, whatever the page size.
  const uint32_t block = 4 * c.page;
  make_partition("", c.page, c.oob, block, kBlocks);
  // Ten pages, the last with one component byte: for 512-byte pages, 4096 + 512 + 1 = 4609 bytes,
  // leaving 511 bytes of 0xFF fill.
  const uint32_t size = 2 * block + c.page + 1;  // a short last page
  const std::string data = component(size);
  make_image(data);
  const write_job j = job(size);
  const std::string before = flash();

  // A rejected geometry stops both calls at nand_open with code 4, before any erase or record
  // change.
  if (!c.accepted) {
    EXPECT_EQ(write(j), 4);
    EXPECT_EQ(err_, "Unknown flash (not normal NAND)\n");
    EXPECT_EQ(check(j, crc_of(data)), 4);
    EXPECT_EQ(err_, "Unknown flash (not normal NAND)\n");
    EXPECT_EQ(flash(), before);
    EXPECT_EQ(stored_record("ker2"), "<none>");
    return;
  }
  EXPECT_EQ(write(j), 0);
  EXPECT_EQ(err_, "");
  // Ten pages of four per block span blocks 0 to 2.
  const std::string expected = layout(data, {}, {0, 1, 2}, block, kBlocks);
  EXPECT_EQ(flash(), expected);
  // The bytes after the component in its last page must be erased 0xFF.
  EXPECT_EQ(expected.substr(size, c.page - 1), std::string(c.page - 1, '\xFF'));
  EXPECT_EQ(check(j, crc_of(data)), 0);
  EXPECT_EQ(out_, crc_lines(size, crc_of(data), crc_of(data)));
  EXPECT_EQ(err_, "");
}

INSTANTIATE_TEST_SUITE_P(
    Pages, NandGeometry,
    ::testing::Values(GeometryCase{512, 16, true}, GeometryCase{256, 8, true},
                      GeometryCase{2048, 64, true}, GeometryCase{2048, 128, true},
                      GeometryCase{4096, 200, true}, GeometryCase{4096, 224, false},
                      GeometryCase{2048, 16, false}),
    [](const auto& info) {
      // Test names such as 2048_64.
      return std::to_string(info.param.page) + "_" + std::to_string(info.param.oob);
    });

// 6144 bytes on 4096-byte pages make two pages; the verifier's CRC covers only 2048 bytes of the
// second, so it matches the component's.
TEST_F(NandVerify, OddNumberOf2048UnitsOn4096Pages) {
  // The image pads components to 2048 bytes; on 4096-byte pages the last
  // page is half component, half fill, and only the component counts.
  make_partition("", 4096, 200, 8 * 4096, 3);
  const std::string data = component(3 * 2048);
  make_image(data);
  EXPECT_EQ(write(job(3 * 2048)), 0);
  EXPECT_EQ(check(job(3 * 2048), crc_of(data)), 0);
  EXPECT_EQ(out_, crc_lines(3 * 2048, crc_of(data), crc_of(data)));
}

// Each partition gets its table entry at its own index and a stored record carrying the job's
// version and date.
TEST_F(NandVerify, RecordCreatedUpdatedAndKeptInTable) {
  const std::string data = component(kBlock);
  make_image(data);
  struct Case {
    const char* part;
    int index;
  };
  for (const Case c : {Case{"uboot", kPartUboot}, Case{"ai", kPartAi}, Case{"ker1", kPartKer1}}) {
    ASSERT_EQ(write(job(kBlock, 1, c.part)), 0);
    ASSERT_EQ(check(job(kBlock, 1, c.part), crc_of(data)), 0) << c.part;
    const part_info& r = table_.records[c.index];
    EXPECT_STREQ(r.name, c.part);
    EXPECT_EQ(r.size, kBlock);
    EXPECT_EQ(r.version, 0x2D03020Au);
    EXPECT_EQ(r.date, 0x07E50416u);
    char expected[128];
    std::snprintf(expected, sizeof(expected), "name:%s\tver:0x2d03020a\tsize:%u\tdate:0x07e50416 ",
                  c.part, kBlock);
    EXPECT_EQ(stored_record(c.part), expected);
  }
}

// With size 0 the verifier reads no page, so its CRC stays 0. An expected 0x1234 fails with 14
// after both CRC lines, while 0 passes and records size 0.
TEST_F(NandVerify, SizeZero) {
  make_image("");
  ASSERT_EQ(write(job(0)), 0);
  EXPECT_EQ(check(job(0), 0x1234), 14);
  EXPECT_EQ(out_, crc_lines(0, 0, 0x1234));
  EXPECT_EQ(err_, "Check flash data crc failed. \n");
  EXPECT_EQ(check(job(0), 0), 0);
  EXPECT_EQ(out_, crc_lines(0, 0, 0));
  EXPECT_EQ(stored_record("ker2"), record_text(kKer2Record, 0));
}

// Every failure of the verifier: the partition keeps what the writer left
// and no record changes.
struct VerifyFailure {
  const char* name;
  // Replaces the partition's info keys after the write, so the check sees a changed geometry or
  // new bad blocks.
  std::string info_keys;  // the partition's info file after the write
  std::string faults;
  const char* dev;
  const char* part;
  bool crc_right;         // the expected CRC is the component's
  int code;
  bool crc_lines;         // the two lines of the CRC comparison are printed
  std::string err;
  // False releases the environment before the check, which makes committing the record fail.
  bool env_loaded;
};

class NandVerifyFailure : public NandFixture, public ::testing::WithParamInterface<VerifyFailure> {};

TEST_P(NandVerifyFailure, CodeMessageAndRecord) {
  const VerifyFailure& c = GetParam();
  const uint32_t size = 3 * kBlock;
  const std::string data = component(size);
  const std::string written = write_then_relabel(data, c.info_keys);
  faults(c.faults);
  if (!c.env_loaded) hs_env_release(env());

  // Flipping the lowest bit gives an expected CRC that cannot match.
  const uint32_t expected_crc = c.crc_right ? crc_of(data) : crc_of(data) ^ 1;
  write_job j = job(size, 1, c.part, c.dev);
  EXPECT_EQ(check(j, expected_crc), c.code);
  EXPECT_EQ(out_, c.crc_lines ? crc_lines(size, crc_of(data), expected_crc) : "");
  EXPECT_EQ(err_, c.err);
  EXPECT_EQ(flash(), written);
  // The table's record is set before its commit is tried.
  EXPECT_STREQ(table_.records[kPartKer2].name, c.code == 17 ? "ker2" : "");
  EXPECT_EQ(stored_record("ker2"), "<none>");
  EXPECT_EQ(stored_record("ker1"), kKer1Record);
}

// Codes 2 to 13 stop before the CRC lines and print none. NotAPartitionName differs from ker2 only
// in case, so it passes the CRC comparison and fails the exact name lookup with 15.
INSTANTIATE_TEST_SUITE_P(
    Codes, NandVerifyFailure,
    ::testing::Values(
        VerifyFailure{"DeviceMissing", "", "", "/dev/mtd9", "ker2", true, 2, false,
                      "open flash: No such file or directory\n", true},
        VerifyFailure{"GeometryRequestFails", "", "getinfo /dev/mtd5 errno=EIO\n", kDev, "ker2",
                      true, 3, false, "MEMGETINFO: Input/output error\n", true},
        VerifyFailure{"Oob224", "oobsize=224\nwritesize=4096\n", "", kDev, "ker2", true, 4, false,
                      "Unknown flash (not normal NAND)\n", true},
        VerifyFailure{"BadBlockQueryFails", "", "badblock /dev/mtd5 after=1 errno=EIO\n", kDev,
                      "ker2", true, 8, false, "ioctl get bad block: Input/output error\n", true},
        VerifyFailure{"PageReadFails", "", "pread /dev/mtd5 after=9 errno=EIO\n", kDev, "ker2",
                      true, 12, false, "pread mtd: Input/output error\n", true},
        VerifyFailure{"CrcDiffers", "", "", kDev, "ker2", false, 14, true,
                      "Check flash data crc failed. \n", true},
        VerifyFailure{"NotAPartitionName", "", "", kDev, "Ker2", true, 15, true,
                      "Not valid image, has write img,but no update env!\n", true},
        VerifyFailure{"RecordCommitFails", "", "", kDev, "ker2", true, 17, true,
                      "set firmware info  faild!\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Block 1 marked bad after the write makes the verifier skip it and read blocks 0, 2 and 3. The
// CRC then differs and the result is 14, after the bad block's message.
TEST_F(NandVerify, BlockTurnedBadInMiddleChangesCrc) {
  const uint32_t size = 3 * kBlock;
  const std::string data = component(size);
  const std::string written = write_then_relabel(data, "bad=1\n");

  EXPECT_EQ(check(job(size), crc_of(data)), 14);
  // Block 0, then the two blocks after the skipped one.
  const std::string read_back = written.substr(0, kBlock) + written.substr(2 * kBlock, 2 * kBlock);
  EXPECT_EQ(out_, crc_lines(size, crc_of(read_back), crc_of(data)));
  EXPECT_EQ(err_, bad_message(0x4000) + "Check flash data crc failed. \n");
  EXPECT_EQ(stored_record("ker2"), "<none>");
}

// The component fills the whole device, so skipping block 3 leaves a block's worth unread at the
// device end. That gives 13 with no CRC lines, since the comparison is never reached.
TEST_F(NandVerify, BlockTurnedBadNearEndLeavesDataUnread) {
  const uint32_t size = kDevSize;
  const std::string data = component(size);
  write_then_relabel(data, "bad=3\n");

  EXPECT_EQ(check(job(size), crc_of(data)), 13);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, bad_message(0xc000) + "Data was only partially read due to error\n");
  EXPECT_EQ(stored_record("ker2"), "<none>");
}

}  // namespace
}  // namespace upd::test

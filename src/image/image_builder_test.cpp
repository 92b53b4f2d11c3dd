/*
 * Checks build_image's byte layout, padding sizes and error texts, and the parsers for version,
 * date and plain number texts. It also checks the mkupfw host tool, run as a separate program. The
 * layout is compared field by field in the header and byte by byte in the data and its 0xFF
 * padding, with CRCs recomputed by zlib. The tool tests build the same image through build() and
 * require the tool's output file to match it byte for byte. They then cover the tool's usage and
 * version output and each argument or file error, with its exit status and message.
 */
#include "image/image_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "common/words.h"
#include "support/image_fixture.h"

namespace upd::test {
namespace {

TEST(ImageBuilder, Layout) {
  ImageSpec config;
  config.ai_upfw_val = 0xC1;
  ImageComponent ker = comp(UPFW_KER, "ker", 2048, 0x11, 0x22);
  ker.addr = 0x33;
  ker.flag = 0x44;
  // Given out of order: placed in index order.
  config.components = {comp(UPFW_AI, "ai", 1), ker, entry(UPFW_TOOL, "tool", 0x55),
                     comp(UPFW_BLD, "bld", 131073)};
  const std::vector<uint8_t> image = build(config);
  const img_header h = image_header_of(image);

  // bld's 131073 bytes need two 131072-byte bootloader pages (262144), and ker's 2048 bytes fit
  // one page. ai's single byte takes a whole 2048-byte page, and the header area adds another
  // 2048.
  ASSERT_EQ(image.size(), 2048u + 262144u + 2048u + 2048u);
  EXPECT_EQ(h.ai_upfw_val, 0xC1u);
  const img_entry& bld = h.entries[UPFW_BLD];
  EXPECT_EQ(bld.offset, 2048u);
  EXPECT_EQ(bld.size, 262144u);
  EXPECT_EQ(h.entries[UPFW_KER].offset, 2048u + 262144u);
  EXPECT_EQ(h.entries[UPFW_KER].size, 2048u);
  EXPECT_EQ(h.entries[UPFW_KER].addr, 0x33u);
  EXPECT_EQ(h.entries[UPFW_KER].flag, 0x44u);
  EXPECT_EQ(h.entries[UPFW_KER].date, 0x22u);
  EXPECT_EQ(h.entries[UPFW_KER].version, 0x11u);
  EXPECT_EQ(h.entries[UPFW_AI].offset, 2048u + 262144u + 2048u);
  EXPECT_EQ(h.entries[UPFW_AI].size, 2048u);
  for (int i : {UPFW_BLD, UPFW_KER, UPFW_AI}) {
    const img_entry& e = h.entries[i];
    EXPECT_EQ(e.crc32, static_cast<uint32_t>(::crc32(0L, image.data() + e.offset, e.size))) << i;
  }
  // Data, then 0xFF padding.
  const std::vector<uint8_t> bld_data = pattern(131073, UPFW_BLD * 31 + 1);
  // bld's bytes are expected to be pattern(131073, UPFW_BLD * 31 + 1) starting right at 2048, and
  // the remaining 131071 bytes of its padded size must be 0xFF.
  EXPECT_TRUE(std::equal(bld_data.begin(), bld_data.end(), image.begin() + 2048));
  EXPECT_TRUE(std::all_of(image.begin() + 2048 + 131073, image.begin() + 2048 + 262144,
                          [](uint8_t b) { return b == 0xFF; }));

  // An entry without data keeps only name and version; unused bytes are zero.
  img_entry tool{};
  std::memcpy(tool.name, "tool", 4);
  tool.version = 0x55;
  // tool is compared as a whole entry: only its name and version are set, and every other field,
  // offset, size and crc32 included, is zero.
  EXPECT_EQ(std::memcmp(&h.entries[UPFW_TOOL], &tool, sizeof tool), 0);
  img_entry none{};
  // Indexes given no component at all must be entirely zero.
  for (int i : {UPFW_CMD, UPFW_FS, UPFW_BLD2})
    EXPECT_EQ(std::memcmp(&h.entries[i], &none, sizeof none), 0) << i;
  EXPECT_TRUE(std::all_of(image.begin() + 568, image.begin() + 2048, [](uint8_t b) { return b == 0; }));
}

TEST(ImageBuilder, PaddedSizes) {
  // A size of 0 stays 0, an exact multiple is unchanged, and one byte more adds a full page: 2048
  // for ordinary components and 131072 for BLD and BLD2.
  EXPECT_EQ(image_padded_size(UPFW_CMD, 0), 0u);
  EXPECT_EQ(image_padded_size(UPFW_CMD, 1), 2048u);
  EXPECT_EQ(image_padded_size(UPFW_FS, 2048), 2048u);
  EXPECT_EQ(image_padded_size(UPFW_FS, 2049), 4096u);
  EXPECT_EQ(image_padded_size(UPFW_BLD, 1), 131072u);
  EXPECT_EQ(image_padded_size(UPFW_BLD2, 131072), 131072u);
  EXPECT_EQ(image_padded_size(UPFW_BLD2, 131073), 262144u);
}

TEST(ImageBuilder, BadSpecs) {
  struct Case {
    ImageSpec config;
    std::string error;
  };
  ImageSpec bad_index, twice, long_name;
  // 7 is one past the last index, and 2 appears twice even though one of the two is an entry
  // without data. 53 bytes is one over the name field.
  bad_index.components = {comp(7, "x", 1)};
  twice.components = {comp(2, "a", 1), entry(2, "b", 0)};
  long_name.components = {entry(1, std::string(53, 'n'), 0)};
  const Case cases[] = {
      {bad_index, "component index 7 is not 0..6"},
      {twice, "component index 2 given twice"},
      {long_name, "name \"" + std::string(53, 'n') + "\" is longer than 52 bytes"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> image;
    std::string error;
    EXPECT_FALSE(build_image(c.config, &image, &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(ImageBuilder, WordTexts) {
  uint32_t v = 0;
  EXPECT_TRUE(parse_version_word("45.8.0.3", &v));
  EXPECT_EQ(v, 0x2D080003u);
  EXPECT_TRUE(parse_version_word("0x2D080003", &v));
  EXPECT_EQ(v, 0x2D080003u);
  EXPECT_TRUE(parse_version_word("08.09.0.255", &v));  // parts are decimal
  EXPECT_EQ(v, make_version(8, 9, 0, 255));
  // Rejected texts: three or five parts, a part over 255, an empty part, non-digits, an empty
  // text, a single number over 32 bits, a sign, and trailing junk.
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "1.2.3.256", "1..3.4", "a.b.c.d", "", "0x1FFFFFFFF",
                          "-1", "12z"})
    EXPECT_FALSE(parse_version_word(bad, &v)) << bad;

  EXPECT_TRUE(parse_date_word("2023/10/26", &v));
  EXPECT_EQ(v, 0x07E70A1Au);
  EXPECT_TRUE(parse_date_word("0x07E70A1A", &v));
  EXPECT_EQ(v, 0x07E70A1Au);
  // A date needs exactly three parts, with the year at most 65535 and the month and day at most
  // 255.
  for (const char* bad : {"2023/10", "2023/10/26/1", "65536/1/1", "2023/256/1", "2023//1", "x"})
    EXPECT_FALSE(parse_date_word(bad, &v)) << bad;

  uint64_t n = 0;
  EXPECT_TRUE(parse_number("0xFFFFFFFFFFFFFFFF", &n));
  EXPECT_EQ(n, ~0ull);
  // parse_number reads in base 0, so a leading 0 means octal and "010" is 8.
  EXPECT_TRUE(parse_number("010", &n));
  EXPECT_EQ(n, 8u);
  // "0x" has no hex digits, and spaces on either side are refused. 0x10000000000000000 is one past
  // 64 bits.
  for (const char* bad : {"", "0x", "1 ", " 1", "-1", "0x10000000000000000"})
    EXPECT_FALSE(parse_number(bad, &n)) << bad;
}

// The host tool builds the same bytes as the library.
TEST(Mkupfw, BuildsFromFiles) {
  TempDir dir;
  const std::vector<uint8_t> cmd = pattern(5000, 1), bld = pattern(70000, 2);
  write_file(dir / "cmd.bin", std::string(cmd.begin(), cmd.end()));
  write_file(dir / "bld.bin", std::string(bld.begin(), bld.end()));
  // --comp takes INDEX:NAME:FILE:VERSION:DATE with ADDR and FLAG after it as the cmd line shows,
  // and --entry takes INDEX:NAME:VERSION. The bld line shows that plain hex words are accepted for
  // VERSION and DATE too.
  const RunResult r = run_program(
      MKUPFW_BIN, {dir / "out.bin", "--ai-val", "0x41", "--comp",
                   "0:cmd:" + (dir / "cmd.bin") + ":45.8.0.3:2023/10/26:0x82000000:1", "--entry",
                   "4:tool:0.0.0.1", "--comp", "1:bld:" + (dir / "bld.bin") + ":0x01000002:0x07E70A1A"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  ImageSpec config;
  config.ai_upfw_val = 0x41;
  ImageComponent c0 = comp(UPFW_CMD, "cmd", 0, 0x2D080003, 0x07E70A1A);
  c0.data = cmd;
  c0.addr = 0x82000000;
  c0.flag = 1;
  ImageComponent c1 = comp(UPFW_BLD, "bld", 0, 0x01000002, 0x07E70A1A);
  c1.data = bld;
  config.components = {c0, c1, entry(UPFW_TOOL, "tool", 1)};
  const std::vector<uint8_t> want = build(config);
  EXPECT_EQ(read_file(dir / "out.bin"), std::string(want.begin(), want.end()));
}

TEST(Mkupfw, UsageAndErrors) {
  TempDir dir;
  write_file(dir / "empty.bin", "");
  write_file(dir / "one.bin", "1");
  RunResult r = run_program(MKUPFW_BIN, {"--help"});
  EXPECT_EQ(r.status, 0);
  // rfind at position 0 matches only at the start, so the help text must begin with the usage
  // line.
  EXPECT_EQ(r.out.rfind("Usage: mkupfw OUT [--ai-val BITS] --comp COMPONENT... [--entry ENTRY...] [SIGNING...]\n", 0), 0u);
  // --version: the project's version, as the build system gives it.
  r = run_program(MKUPFW_BIN, {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("mkupfw ") + UPDATE_PROJECT_VERSION + "\n");
  EXPECT_EQ(r.err, "");
  // The version macro itself must be three dot-separated numbers.
  EXPECT_THAT(std::string(UPDATE_PROJECT_VERSION), ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Argument errors end with this hint and exit with 2. Failures on files, or errors passed on
  // from build_image such as the repeated index, exit with 1 and give no hint.
  const std::string usage = "(mkupfw --help for usage)\n";
  // The tool allows at most 51 name characters, so it refuses a 52-character name that build_image
  // would take. An empty component file is an error here, though build_image would make it an
  // entry without data.
  const Case cases[] = {
      {{}, 2, "mkupfw: no output file\n" + usage},
      {{"a", "b"}, 2, "mkupfw: more than one output file\n" + usage},
      {{"o", "--bogus"}, 2, "mkupfw: unknown option --bogus\n" + usage},
      {{"o", "--comp"}, 2, "mkupfw: --comp needs a value\n" + usage},
      {{"o", "--entry", "4:tool"}, 2, "mkupfw: --entry wants INDEX:NAME:VERSION, got \"4:tool\"\n" + usage},
      {{"o", "--entry", "9:x:1"}, 2, "mkupfw: bad INDEX in \"9:x:1\" (0..6)\n" + usage},
      {{"o", "--entry", "1:" + std::string(52, 'n') + ":1"}, 2,
       "mkupfw: NAME too long in \"1:" + std::string(52, 'n') + ":1\" (at most 51 characters)\n" + usage},
      {{"o", "--comp", "2:ker:f:1.2.3:2023/1/1"}, 2,
       "mkupfw: bad VERSION in \"2:ker:f:1.2.3:2023/1/1\"\n" + usage},
      {{"o", "--comp", "2:ker:f:1:2023/13"}, 2, "mkupfw: bad DATE in \"2:ker:f:1:2023/13\"\n" + usage},
      {{"o", "--comp", "2:ker:f:1:2023/1/1:zz"}, 2, "mkupfw: bad ADDR in \"2:ker:f:1:2023/1/1:zz\"\n" + usage},
      {{"o", "--ai-val", "x"}, 2, "mkupfw: bad --ai-val \"x\"\n" + usage},
      {{dir / "o", "--comp", "2:ker:" + (dir / "empty.bin") + ":1:2023/1/1"}, 1,
       "mkupfw: " + (dir / "empty.bin") + " is empty\n"},
      {{dir / "o", "--comp", "2:ker:" + (dir / "nope.bin") + ":1:2023/1/1"}, 1,
       "mkupfw: cannot read " + (dir / "nope.bin") + ": No such file or directory\n"},
      {{dir / "o", "--comp", "2:ker:" + (dir / "one.bin") + ":1:2023/1/1", "--entry", "2:x:1"}, 1,
       "mkupfw: component index 2 given twice\n"},
      {{dir / "no/o", "--entry", "2:x:1"}, 1,
       "mkupfw: cannot write " + (dir / "no/o") + ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    r = run_program(MKUPFW_BIN, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // After every case, whatever its status, no file may exist at dir / "o".
    EXPECT_FALSE(file_exists(dir / "o"));
  }
}

}  // namespace
}  // namespace upd::test

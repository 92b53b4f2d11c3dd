// Test fixture of the NAND writer and verifier: a NAND partition /dev/mtd5
// of small erase blocks filled with a pattern, an update image holding one
// component, and a loaded boot environment for the records.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "support/engine_fixture.h"
#include "engine/nand_verify.h"
#include "engine/nand_writer.h"
#include "env/env_store.h"
#include "env/fw_records.h"
#include "platform/sim/boot_loader_env.h"

namespace upd::test {

constexpr uint32_t kPage = 2048;
constexpr uint32_t kBlock = 8 * kPage;  // 16 KiB erase blocks
constexpr uint32_t kBlocks = 6;
constexpr uint32_t kDevSize = kBlocks * kBlock;
constexpr char kFill = '\x5A';          // the partition's content before a write
constexpr uint32_t kImageOffset = 0x100;
constexpr const char* kDev = "/dev/mtd5";
constexpr const char* kImage = "/dev/shm/updateFM.bin";
constexpr const char* kErase = "/usr/sbin/flash_erase /dev/mtd5 0 0\n";
constexpr const char* kTraceStart = "11111111111111\n";

inline std::string bad_message(uint32_t block_start) {
  char line[96];
  std::snprintf(line, sizeof(line), "Bad block at %x, 1 block(s) from %x will be skipped\n",
                block_start, block_start);
  return line;
}

inline uint32_t crc_of(const std::string& bytes) { return crc32(0, bytes.data(), bytes.size()); }

class NandFixture : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    hs_env_release(env());
    std::filesystem::create_directories(host("/mnt/nand3"));
    make_partition("");
    make_env();
  }
  void TearDown() override {
    hs_env_release(env());
    EngineFixture::TearDown();
  }

  // /dev/mtd5 filled with kFill; `keys` are further lines of its info file.
  void make_partition(const std::string& keys, uint32_t page = kPage, uint32_t oob = 64,
                      uint32_t block = kBlock, uint32_t blocks = kBlocks) {
    put(kDev, std::string(static_cast<size_t>(block) * blocks, kFill));
    put(std::string(kDev) + ".info", "type=4\nerasesize=" + std::to_string(block) +
                                         "\nwritesize=" + std::to_string(page) +
                                         "\noobsize=" + std::to_string(oob) + "\n" + keys);
  }

  // The boot environment on /dev/mtd1 and /dev/mtd2, loaded.
  void make_env() {
    for (const char* dev : {"/dev/mtd1", "/dev/mtd2"}) {
      put(dev, std::string(2 * kEnvEraseSize, '\xFF'));
      put(std::string(dev) + ".info", "type=4\nerasesize=524288\n");
    }
    std::vector<std::string> entries = bootenv::builtin_entries();
    entries.push_back("ker1=name:ker1\tver:0x2d030209\tsize:4096\tdate:0x07e50301 ");
    const std::optional<std::string> copy = bootenv::make_copy(entries, 1);
    ASSERT_TRUE(copy);
    std::string dev1 = get("/dev/mtd1");
    dev1.replace(0, copy->size(), *copy);
    put("/dev/mtd1", dev1);
    ASSERT_EQ(hs_env_load(env()), 0);
    ASSERT_EQ(flprog_get_part_table(env(), &table_), 0);
  }

  // Component bytes: no two neighbouring pages alike, no 0xFF runs.
  static std::string component(size_t n) {
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 131 + i / 509) % 251);
    return data;
  }
  // The image: kImageOffset bytes of header stand-in, then the component.
  void make_image(const std::string& data) {
    put(kImage, std::string(kImageOffset, '\xEE') + data);
  }

  static write_job job(uint32_t size, uint32_t pad = 1, const char* part = "ker2",
                       const char* dev = kDev) {
    write_job j{};
    std::snprintf(j.dev, sizeof(j.dev), "%s", dev);
    std::snprintf(j.part_name, sizeof(j.part_name), "%s", part);
    j.offset = kImageOffset;
    j.size = size;
    j.version = 0x2D03020A;
    j.date = 0x07E50416;
    j.pad = pad;
    return j;
  }

  int write(const write_job& j) {
    int result = -1;
    capture([&] { result = nand_flash_write_file(run(), kImage, &j); }, &out_, &err_);
    return result;
  }
  int check(const write_job& j, uint32_t crc) {
    int result = -1;
    capture([&] { result = nand_flash_check_file(run(), &j, crc, &table_); }, &out_, &err_);
    return result;
  }

  // Writes `data` as the component of "ker2", then, when `keys` is not
  // empty, gives the partition that info file, keeping its content (a
  // block can turn bad between the write and the read-back). The partition
  // as written.
  std::string write_then_relabel(const std::string& data, const std::string& keys) {
    make_image(data);
    EXPECT_EQ(write(job(static_cast<uint32_t>(data.size()))), 0);
    const std::string written = flash();
    if (!keys.empty()) {
      make_partition(keys);
      put(kDev, written);
    }
    return written;
  }

  std::string flash() const { return get(kDev); }
  std::string untouched(uint32_t size = kDevSize) const { return std::string(size, kFill); }
  // The partition after an erase and a write of `data`: bad blocks keep
  // their old content, the others are erased, and erase block k of the data
  // lies in block `blocks[k]`.
  static std::string layout(const std::string& data, const std::set<uint32_t>& bad,
                            const std::vector<uint32_t>& blocks, uint32_t block = kBlock,
                            uint32_t count = kBlocks) {
    std::string flash;
    for (uint32_t b = 0; b < count; ++b) flash += std::string(block, bad.count(b) ? kFill : '\xFF');
    for (size_t k = 0; k * block < data.size(); ++k) {
      const std::string chunk = data.substr(k * block, block);
      flash.replace(static_cast<size_t>(blocks.at(k)) * block, chunk.size(), chunk);
    }
    return flash;
  }
  static std::string crc_lines(uint32_t size, uint32_t got, uint32_t expected) {
    char text[96];
    std::snprintf(text, sizeof(text), "image_length = 0x%08x\nimage_crc = 0x%08x, 0x%08x\n", size,
                  got, expected);
    return text;
  }
  // The variable of a record as committed to flash: the environment loaded anew.
  std::string stored_record(const char* name) {
    hs_env_release(env());
    EXPECT_EQ(hs_env_load(env()), 0);
    const char* value = hs_getenv(env(), name);
    return value == nullptr ? "<none>" : value;
  }

  part_table table_{};
  std::string out_, err_;
};

}  // namespace upd::test

#include "engine/nand_verify.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "common/crc32.h"
#include "image/signature.h"
#include "image/signed_image.h"
#include "common/report.h"
#include "common/run_events.h"
#include "engine/nand_flash.h"
#include "platform/platform.h"

namespace upd {

int nand_flash_check_file(BootEnv& env, const write_job* job, uint32_t expected_crc,
                          part_table* table, const uint8_t* expected_sha256) {
  Platform& p = platform();
  char dev[kWriteJobTextSize];
  std::snprintf(dev, sizeof(dev), "%.31s", job->dev);

  int fd = -1;
  MtdInfo info;
  const int open_result = nand_open(dev, &fd, &info);
  if (open_result != 0) return open_result;

  const uint32_t page = info.writesize;
  std::vector<unsigned char> buffer(page);
  uint32_t crc = 0;
  Sha256 digest;
  int64_t remaining = job->size;
  NandCursor cursor;
  char part_name[kWriteJobTextSize];
  std::snprintf(part_name, sizeof(part_name), "%.31s", job->part_name);
  std::optional<WatchedPhase> reading(std::in_place, RunPhase::readback, part_name, job->size);
  while (remaining != 0 && cursor.offset < info.size) {
    if (nand_skip_bad_blocks(fd, info, &cursor) < 0) {
      print_sys_error("ioctl get bad block");
      p.close(fd);
      return 8;
    }
    if (cursor.offset >= info.size) break;
    if (p.pread(fd, buffer.data(), page, cursor.offset) != static_cast<ssize_t>(page)) {
      p.close(fd);
      print_sys_error("pread mtd");
      return 12;
    }
    // Only the component's own bytes count: of a short last page, the
    // part before the writer's 0xFF fill.
    const uint32_t used = remaining < static_cast<int64_t>(page) ? static_cast<uint32_t>(remaining) : page;
    crc = crc32(crc, buffer.data(), used);
    if (expected_sha256 != nullptr) digest.update(buffer.data(), used);
    remaining -= used;
    cursor.offset += page;
    reading->advance(job->size - static_cast<uint64_t>(remaining));
  }
  p.close(fd);
  reading.reset();
  if (RunWatcher* w = run_watcher()) w->readback_crc(crc);

  if (remaining > 0) {
    std::fputs("Data was only partially read due to error\n", stderr);
    return 13;
  }
  std::printf("image_length = 0x%08x\n", job->size);
  std::printf("image_crc = 0x%08x, 0x%08x\n", crc, expected_crc);
  // Signed mode: the flash must hold exactly the signed bytes, whatever the
  // image file held when it was written.
  if (expected_sha256 != nullptr) {
    uint8_t got[kSha256Size];
    digest.final(got);
    if (std::memcmp(got, expected_sha256, kSha256Size) != 0) {
      std::fputs("Check flash data sha256 failed. \n", stderr);
      return kVerifyDigestMismatch;
    }
  }
  if (crc != expected_crc) {
    std::fputs("Check flash data crc failed. \n", stderr);
    return 14;
  }

  int index = -1;
  for (int i = 0; i < kPartCount && index < 0; ++i) {
    if (std::strcmp(part_names[i], part_name) == 0) index = i;
  }
  if (index < 0) {
    std::fputs("Not valid image, has write img,but no update env!\n", stderr);
    return 15;
  }

  part_info& record = table->records[index];
  std::snprintf(record.name, sizeof(record.name), "%.31s", part_names[index]);
  record.size = job->size;
  record.version = job->version;
  record.date = job->date;
  if (flprog_set_part_info(env, &record) < 0) {
    std::fputs("set firmware info  faild!\n", stderr);
    return 17;
  }
  return 0;
}

}  // namespace upd

#include "engine/nand_verify.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "common/result_codes.h"
#include "common/crc32.h"
#include "image/signature.h"
#include "common/report.h"
#include "common/run_events.h"
#include "engine/nand_flash.h"
#include "platform/platform.h"

namespace upd {
namespace {

// What one reading of a partition found.
struct Reading {
  uint32_t crc = 0;
  Sha256 digest;
};

// Reads the component's pages of the open partition with the writer's
// bad-block decisions, continuing the CRC (and, with `hash`, the SHA-256)
// over the component's own bytes. 0, or (device closed) 8, 12 or 13 after
// their messages.
int read_component(RunContext& ctx, int fd, const MtdInfo& info, const write_job* job,
                   const char* part_name, bool hash, Reading* reading) {
  Platform& p = ctx.platform;
  const uint32_t page = info.writesize;
  std::vector<unsigned char> buffer(page);
  int64_t remaining = job->size;
  NandCursor cursor;
  std::optional<WatchedPhase> phase(std::in_place, ctx.watcher, RunPhase::readback, part_name,
                                    job->size);
  while (remaining != 0 && cursor.offset < info.size) {
    if (nand_skip_bad_blocks(p, fd, info, &cursor) < 0) {
      print_sys_error("ioctl get bad block");
      p.close(fd);
      return kFlashBadBlockQuery;
    }
    if (cursor.offset >= info.size) break;
    if (p.pread(fd, buffer.data(), page, cursor.offset) != static_cast<ssize_t>(page)) {
      p.close(fd);
      print_sys_error("pread mtd");
      return kVerifyPageRead;
    }
    // Only the component's own bytes count: of a short last page, the
    // part before the writer's 0xFF fill.
    const uint32_t used = remaining < static_cast<int64_t>(page) ? static_cast<uint32_t>(remaining) : page;
    reading->crc = crc32(reading->crc, buffer.data(), used);
    if (hash) reading->digest.update(buffer.data(), used);
    remaining -= used;
    cursor.offset += page;
    phase->advance(job->size - static_cast<uint64_t>(remaining));
  }
  p.close(fd);
  phase.reset();
  if (RunWatcher* w = ctx.watcher) w->readback_crc(reading->crc);
  if (remaining > 0) {
    std::fputs("Data was only partially read due to error\n", stderr);
    return kVerifyPartial;
  }
  return 0;
}

// The verifier's end once the partition was read: the length and CRC lines,
// the comparisons, then the record of `job->part_name` set in `table` and,
// as `store` says, committed. 0, 14, 15, 17 or kVerifyDigestMismatch.
int judge_and_record(BootEnv& env, const write_job* job, uint32_t crc, uint32_t expected_crc,
                     const uint8_t* got_sha256, const uint8_t* expected_sha256, part_table* table,
                     RecordStore store) {
  std::printf("image_length = 0x%08x\n", job->size);
  std::printf("image_crc = 0x%08x, 0x%08x\n", crc, expected_crc);
  // Signed mode: the flash must hold exactly the signed bytes, whatever the
  // image file held when it was written.
  if (expected_sha256 != nullptr && std::memcmp(got_sha256, expected_sha256, kSha256Size) != 0) {
    std::fputs("Check flash data sha256 failed. \n", stderr);
    return kVerifyDigestMismatch;
  }
  if (crc != expected_crc) {
    std::fputs("Check flash data crc failed. \n", stderr);
    return kVerifyCrcDiffers;
  }
  const int index = verify_record_index(job->part_name);
  if (index < 0) {
    std::fputs("Not valid image, has write img,but no update env!\n", stderr);
    return kVerifyUnknownPart;
  }
  part_info& record = table->records[index];
  verify_record_after(*job, index, &record);
  if (store == RecordStore::commit && flprog_set_part_info(env, &record) < 0) {
    std::fputs("set firmware info  faild!\n", stderr);
    return kVerifyRecordFailed;
  }
  return 0;
}

}  // namespace

int verify_record_index(const char* part_name) {
  char name[kWriteJobTextSize];
  std::snprintf(name, sizeof(name), "%.31s", part_name);
  for (int i = 0; i < kPartCount; ++i) {
    if (std::strcmp(part_names[i], name) == 0) return i;
  }
  return -1;
}

void verify_record_after(const write_job& job, int index, part_info* record) {
  std::snprintf(record->name, sizeof(record->name), "%.31s", part_names[index]);
  record->size = job.size;
  record->version = job.version;
  record->date = job.date;
}

int nand_flash_check_file(RunContext& ctx, const write_job* job, uint32_t expected_crc,
                          part_table* table, const uint8_t* expected_sha256, RecordStore store) {
  char dev[kWriteJobTextSize];
  std::snprintf(dev, sizeof(dev), "%.31s", job->dev);
  char part_name[kWriteJobTextSize];
  std::snprintf(part_name, sizeof(part_name), "%.31s", job->part_name);
  int fd = -1;
  MtdInfo info;
  if (const int r = nand_open(ctx.platform, dev, &fd, &info); r != 0) return r;
  Reading reading;
  const bool hash = expected_sha256 != nullptr;
  if (const int r = read_component(ctx, fd, info, job, part_name, hash, &reading); r != 0) return r;
  uint8_t got[kSha256Size] = {};
  if (hash) reading.digest.final(got);
  return judge_and_record(ctx.env, job, reading.crc, expected_crc, got, expected_sha256, table,
                          store);
}

int nand_flash_check_read(RunContext& ctx, const write_job* job, uint32_t expected_crc,
                          part_table* table, const std::vector<uint64_t>& bad_blocks,
                          RecordStore store) {
  char part_name[kWriteJobTextSize];
  std::snprintf(part_name, sizeof(part_name), "%.31s", job->part_name);
  for (const uint64_t block : bad_blocks) nand_report_bad_block(block);
  {
    WatchedPhase phase(ctx.watcher, RunPhase::readback, part_name, job->size);
    phase.advance(job->size);
  }
  if (RunWatcher* w = ctx.watcher) w->readback_crc(expected_crc);
  return judge_and_record(ctx.env, job, expected_crc, expected_crc, nullptr, nullptr, table, store);
}

}  // namespace upd

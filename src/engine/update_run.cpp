#include "engine/update_run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "common/words.h"
#include "engine/nand_verify.h"
#include "engine/nand_writer.h"
#include "engine/system_facts.h"
#include "engine/system_prep.h"
#include "env/fw_records.h"
#include "image/header_info.h"
#include "image/verify.h"
#include "image/img_format.h"
#include "platform/platform.h"

namespace upd {
namespace {

constexpr char kAiTypeFile[] = "/tmp/ai_type";
constexpr char kAiUpdateFile[] = "/tmp/ai_update";
constexpr size_t kAiTypeMax = 31;

// Result codes of the run.
constexpr int kRunHeaderFailed = -1;
constexpr int kRunVerifyFailed = -2;
constexpr int kRunTableFailed = -4;
constexpr int kRunNoKernel = -9;
constexpr int kRunNoFilesys = -10;
constexpr int kRunBootArgsFailed = 18;
// A component failure is its writer or verifier code with these bits.
constexpr int kPhaseWrite = 0x800;
constexpr int kBitBootloader = 0x100;
constexpr int kBitKernel = 0x200;
constexpr int kBitFilesys = 0x400;
constexpr int kBitAi = 0x80;

int component_bit(int index) {
  switch (index) {
    case UPFW_BLD:
    case UPFW_BLD2: return kBitBootloader;
    case UPFW_KER: return kBitKernel;
    case UPFW_FS: return kBitFilesys;
    case UPFW_AI: return kBitAi;
    default: return 0;
  }
}

void set_text(char* field, const char* text) { std::snprintf(field, kWriteJobTextSize, "%s", text); }

void target(write_job* job, const mtd_dev& dev, const char* part_name) {
  set_text(job->dev, dev.dev);
  set_text(job->part_name, part_name);
}

// The device's AI bit from "/tmp/ai_type" (a decimal number; missing,
// empty or no number: 0).
uint64_t device_ai_val() {
  char text[kAiTypeMax + 1] = {};
  const int fd = platform().open(kAiTypeFile, O_RDONLY);
  if (fd >= 0) {
    if (platform().read(fd, text, kAiTypeMax) < 0) text[0] = '\0';
    platform().close(fd);
  }
  errno = 0;
  const long ai_type = std::strtol(text, nullptr, 10);
  return ai_type >= 0 && ai_type <= 63 ? uint64_t{1} << ai_type : 0;
}

void print_job(int index, const write_job& job) {
  std::printf("Update %s partition:[%d]\n", job.part_name, index);
  std::printf("dev \t    = %s\n", job.dev);
  std::printf("offset   = 0x%08X\n", job.offset);
  std::printf("size\t    = 0x%08X (%d K)\n", job.size, static_cast<int>(job.size / 1024));
  std::printf("addr\t    = 0x%08X\n", job.addr);
  std::printf("flag\t    = 0x%08X\n", job.flag);
  std::printf("date\t    = %d/%d/%d\n\n", date_year(job.date), date_month(job.date),
              date_day(job.date));
  std::printf("version = %d.%d.%d.%d\n\n", version_platform(job.version),
              version_major(job.version), version_minor(job.version), version_build(job.version));
}

// Removes the " ip=..." token from the boot arguments (the blank after it
// stays), so the new system configures its address itself.
void drop_ip_token(char* bootargs) {
  char* ip = std::strstr(bootargs, " ip=");
  if (ip == nullptr) return;
  std::printf("bootargs have ip\n");
  char* next_blank = std::strchr(ip + 1, ' ');
  if (next_blank == nullptr) {
    std::printf("bootargs do not have blank\n");
    return;
  }
  std::memmove(ip, next_blank, std::strlen(next_blank) + 1);
}

}  // namespace

int UPFW_run_update(const char* upfw_file) {
  const int slot = get_active_slot();
  std::printf("\n\nstart UPFW_run_update\n\n");
  std::printf("Verify image %s \n", upfw_file);
  if (check_img_crc(upfw_file) != 0) {
    std::fprintf(stderr, "Verify update firmware faild!\n");
    return kRunVerifyFailed;
  }
  img_header header{};
  if (image_get_header_info(upfw_file, &header) != 0) {
    std::fprintf(stderr, "image_get_header_info faild!\n");
    return kRunHeaderFailed;
  }
  std::printf("Get old ptb information!\n");
  part_table table;
  flprog_get_part_table(&table);
  std::printf("Get mtd device information!\n");
  mtd_dev mtd[kPartCount];
  if (get_mtd_info(mtd) != 0) {
    std::fprintf(stderr, "get_mtd_info faild!\n");
    return kRunTableFailed;
  }

  // The boot strings, edited in the table only, name the other slot.
  char* fs_digit = find_digit_after(table.bootargs, sizeof table.bootargs, "=fs");
  if (fs_digit == nullptr) {
    std::fprintf(stderr, "cmdline: %s \n", table.bootargs);
    std::fprintf(stderr, "bootargs not find fs, maybe NFS!\n");
    return kRunTableFailed;
  }
  if (slot == 2 && *fs_digit == '2') {
    *fs_digit = '1';
    std::printf("  current is fs2 \n");
  } else if (slot == 1 && *fs_digit == '1') {
    *fs_digit = '2';
    std::printf("  current is fs1 \n");
  } else {
    std::fprintf(stderr, "unknow fs partition or current fs mismatch bootargs fs!\n");
    return kRunNoFilesys;
  }
  char* ker_digit = find_digit_after(table.bootcmd, sizeof table.bootcmd, "ker");
  if (ker_digit == nullptr) {
    std::fprintf(stderr, " bootcmd is null!\n");
    return kRunTableFailed;
  }
  *ker_digit = slot == 2 ? '1' : '2';
  std::printf(slot == 2 ? "  current is ker2 \n" : "  current is ker1 \n");
  drop_ip_token(table.bootargs);

  // Choice of the components.
  write_job jobs[kImgEntryCount] = {};
  bool chosen[kImgEntryCount] = {};
  const img_entry* entries = header.entries;
  const part_info& uboot = table.records[kPartUboot];
  std::printf("1111start to check UPFW_BLD===(%d, %d, %d, %d)\n", entries[UPFW_BLD].size,
              entries[UPFW_BLD].offset, version_minor(entries[UPFW_BLD].version),
              version_minor(uboot.version));
  // A bootloader is written only for the board's memory variant and never
  // to go back to an older one.
  for (int i : {int{UPFW_BLD}, int{UPFW_BLD2}}) {
    const img_entry& e = entries[i];
    if (img_entry_has_data(e) && version_minor(e.version) == version_minor(uboot.version) &&
        e.version >= uboot.version) {
      chosen[i] = true;
      target(&jobs[i], mtd[kPartUboot], uboot.name);
    }
  }
  if (!img_entry_has_data(entries[UPFW_FS])) {
    std::fprintf(stderr, "No filesys image!\n");
    return kRunNoFilesys;
  }
  const mtd_dev& fs_dev = mtd[slot == 1 ? kPartFs2 : kPartFs1];
  chosen[UPFW_FS] = true;
  target(&jobs[UPFW_FS], fs_dev, fs_dev.name);
  if (!img_entry_has_data(entries[UPFW_KER])) return kRunNoKernel;
  const mtd_dev& ker_dev = mtd[slot == 1 ? kPartKer2 : kPartKer1];
  chosen[UPFW_KER] = true;
  target(&jobs[UPFW_KER], ker_dev, ker_dev.name);

  // The AI partition: rewritten when asked for, when the image is built for
  // another AI variant, or when its content differs from the installed one
  // (records carry no CRC, so that is any AI component with a CRC). It is
  // only ever rewritten with a component the image carries.
  const uint64_t ai_val = device_ai_val();
  const uint64_t ai_upfw_val = header.ai_upfw_val;
  std::printf("ai_val=%llx, *ai_upfw_val=%llx, xor=%llx\n", static_cast<unsigned long long>(ai_val),
              static_cast<unsigned long long>(ai_upfw_val),
              static_cast<unsigned long long>(ai_val ^ ai_upfw_val));
  constexpr uint32_t kInstalledAiCrc = 0;
  const img_entry& ai = entries[UPFW_AI];
  if (img_entry_has_data(ai) && (platform().exists(kAiUpdateFile) == 0 || ai_val != ai_upfw_val ||
                                 ai.crc32 != kInstalledAiCrc)) {
    chosen[UPFW_AI] = true;
    target(&jobs[UPFW_AI], mtd[kPartAi], mtd[kPartAi].name);
  }

  umount_ai_part();

  for (int i = UPFW_BLD; i < kImgEntryCount; ++i) {
    if (!chosen[i]) continue;
    write_job& job = jobs[i];
    const img_entry& e = entries[i];
    job.offset = e.offset;
    job.size = e.size;
    job.flag = e.flag;
    job.addr = e.addr;
    job.version = e.version;
    job.date = e.date;
    job.pad = 1;
    print_job(i, job);
    clean_memory();
    int r = nand_flash_write_file(upfw_file, &job);
    if (r != 0) r |= kPhaseWrite;
    if (r == 0) {
      clean_memory();
      r = nand_flash_check_file(&job, e.crc32, &table);
    }
    if (r != 0) return r | component_bit(i);
  }

  if (flprog_set_boot_args(&table) < 0) {
    std::fprintf(stderr, "set boot args  faild!\n");
    return kRunBootArgsFailed;
  }
  std::printf("\n\n end UPFW_run_update \n\n");
  return 0;
}

}  // namespace upd

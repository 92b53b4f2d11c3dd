#include "engine/update_run.h"

#include <cstdio>
#include <vector>

#include "common/run_events.h"
#include "common/words.h"
#include "engine/nand_verify.h"
#include "engine/nand_writer.h"
#include "engine/system_prep.h"
#include "engine/update_plan.h"
#include "image/signed_image.h"

namespace upd {
namespace {

constexpr int kRunBootArgsFailed = 18;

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

// The bootloader and the AI partition have no second copy: while one is
// erased and rewritten a power cut leaves nothing to start from, so they
// are rewritten only when their content changes.
bool single_copy(int index) { return index == UPFW_BLD || index == UPFW_BLD2 || index == UPFW_AI; }

// A bootloader that cannot be started again from anywhere else: in signed
// mode it is written from the bytes whose digest was checked right before.
bool bootloader(int index) { return index == UPFW_BLD || index == UPFW_BLD2; }

}  // namespace

int UPFW_run_update(const char* upfw_file) {
  UpdatePlan plan;
  const int refused = update_plan_build(upfw_file, &plan);
  RunWatcher* watcher = run_watcher();
  if (watcher != nullptr) watcher->run_started(plan.slot);
  if (refused != 0) return refused;
  // Every component's target, fit and image range and the environment are
  // checked before the first erase: a refusal leaves the flash as it was.
  const int unfit = update_plan_check(upfw_file, &plan);
  if (unfit != 0) return unfit;

  umount_ai_part();

  for (int i = UPFW_BLD; i < kImgEntryCount; ++i) {
    PlanComponent& c = plan.components[i];
    if (!c.chosen) continue;
    write_job& job = c.job;
    print_job(i, job);
    if (watcher != nullptr) watcher->component_started(i, job.part_name, job.dev);
    clean_memory();
    int r = 0;
    const ManifestEntry* signed_entry =
        plan.signed_mode ? manifest_entry(plan.trailer.manifest, i) : nullptr;
    ImageSource source = plan_image_source(upfw_file, plan);
    std::vector<uint8_t> checked_bytes;
    if (signed_entry != nullptr && bootloader(i)) {
      // Read whole and checked once more: a file changed since the pass
      // over the image leaves the partition untouched.
      if (const int refused = read_signed_component(plan.image.fd(), *signed_entry, &checked_bytes);
          refused != 0) {
        if (watcher != nullptr) watcher->component_ended(refused);
        return refused;
      }
      source = ImageSource::memory(checked_bytes.data());
    }
    // Compared again right before the erase: an earlier component may have
    // rewritten the same partition.
    if (single_copy(i) && nand_flash_same_content(source, &job)) {
      std::printf("Update %s partition: unchanged, not rewritten\n", job.part_name);
      if (watcher != nullptr) watcher->bytes_written(0, job.size);
    } else {
      r = nand_flash_write_file(source, &job);
      if (r != 0) r |= kPlanPhaseWrite;
    }
    if (r == 0) {
      clean_memory();
      r = nand_flash_check_file(&job, c.crc32, &plan.table,
                                signed_entry != nullptr ? signed_entry->sha256 : nullptr);
    }
    if (r != 0) r |= plan_component_bit(i);
    if (watcher != nullptr) watcher->component_ended(r);
    if (r != 0) return r;
  }

  if (flprog_set_boot_args_with(&plan.table, plan.switch_puts) < 0) {
    std::fprintf(stderr, "set boot args  faild!\n");
    return kRunBootArgsFailed;
  }
  std::printf("\n\n end UPFW_run_update \n\n");
  return 0;
}

}  // namespace upd

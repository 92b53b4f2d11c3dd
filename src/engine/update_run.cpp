#include "engine/update_run.h"

#include <cstdio>
#include <vector>

#include "common/run_events.h"
#include "common/words.h"
#include "engine/nand_verify.h"
#include "engine/nand_writer.h"
#include "engine/system_prep.h"
#include "engine/update_plan.h"
#include "common/crc32.h"
#include "env/env_store.h"
#include "env/slot_mark.h"
#include "image/image_file.h"
#include "image/signed_image.h"
#include "platform/platform.h"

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

// Reads a single-copy component whole into *bytes, through the plan's image
// source, and checks those very bytes: their CRC-32 against the header the
// plan was made from and, in signed mode, their SHA-256 against the
// manifest. 0; kResultComponentDigest when the digest differs (signed
// mode); kResultImageChanged when the bytes cannot be read whole or their
// CRC differs.
int read_checked_component(const char* upfw_file, const UpdatePlan& plan, const PlanComponent& c,
                           const ManifestEntry* signed_entry, std::vector<uint8_t>* bytes) {
  const ImageSource source = plan_image_source(upfw_file, plan);
  const int fd = source.fd >= 0 ? source.fd : image_open(upfw_file);
  if (signed_entry != nullptr) {
    if (const int refused = read_signed_component(fd, *signed_entry, bytes); refused != 0) return refused;
  } else {
    bytes->assign(c.job.size, 0);
    if (fd < 0 || platform().pread(fd, bytes->data(), bytes->size(), c.job.offset) !=
                      static_cast<ssize_t>(bytes->size())) {
      bytes->clear();
    }
  }
  if (fd >= 0 && source.fd < 0) image_close(fd);
  if (bytes->size() == c.job.size && crc32(0, bytes->data(), bytes->size()) == c.crc32) return 0;
  return plan_image_changed(upfw_file, c.job.part_name);
}

// The switching commit, exactly as the plan holds it (its room was proven
// with the others before the first erase).
int commit_switch(BootEnv& env, const UpdatePlan& plan) {
  if (plan.commits.empty() || plan.commits.back().failure_code != kRunBootArgsFailed) return -1;
  const EnvChanges& changes = plan.commits.back().changes;
  return changes.empty() ? 0 : env_commit_changes(env, changes);
}

// The slot the run installs is marked incomplete in the environment before
// its kernel or root filesystem partition is first erased, and only the
// switching commit at the end removes the mark: a run that stops anywhere
// in between leaves a slot that the slot switch refuses. The mark goes into
// memory before the first component, so that a record commit made before
// that erase (a rewritten bootloader's) carries it; right before the erase
// it is committed by itself when nothing carried it yet (a commit of
// unchanged data writes nothing). Both steps end the run with
// kPlanMarkFailed, before the slot is touched.
int mark_slot_incomplete(BootEnv& env, int slot, bool commit) {
  if (slot_mark_put(env, slot, true) == 0 && (!commit || env_commit(env) == 0)) return 0;
  return plan_mark_failed(slot);
}

}  // namespace

int UPFW_run_update(BootEnv& env, const char* upfw_file) {
  UpdatePlan plan;
  const int refused = update_plan_build(env, upfw_file, &plan);
  RunWatcher* watcher = run_watcher();
  if (watcher != nullptr) watcher->run_started(plan.slot);
  if (refused != 0) return refused;
  // Every component's target, fit and image range and the environment are
  // checked before the first erase: a refusal leaves the flash as it was.
  const int unfit = update_plan_check(env, upfw_file, &plan);
  if (unfit != 0) return unfit;

  const int target = plan_target_slot(plan);
  if (const int r = mark_slot_incomplete(env, target, false); r != 0) return r;
  umount_ai_part();

  bool mark_committed = false;
  for (int i = UPFW_BLD; i < kImgEntryCount; ++i) {
    PlanComponent& c = plan.components[i];
    if (!c.chosen) continue;
    if (plan_slot_component(i) && !mark_committed) {
      if (const int r = mark_slot_incomplete(env, target, true); r != 0) return r;
      mark_committed = true;
    }
    write_job& job = c.job;
    print_job(i, job);
    if (watcher != nullptr) watcher->component_started(i, job.part_name, job.dev);
    clean_memory();
    int r = 0;
    const ManifestEntry* signed_entry =
        plan.signed_mode ? manifest_entry(plan.trailer.manifest, i) : nullptr;
    ImageSource source = plan_image_source(upfw_file, plan);
    std::vector<uint8_t> checked_bytes;
    // The image must still hold the header the plan was made from; a
    // single-copy partition is written only from bytes in memory whose
    // CRC (and digest) were checked right here: a file changed since the
    // checks leaves the partition untouched.
    int refused = plan_image_unchanged(upfw_file, plan, job.part_name);
    if (refused == 0 && single_copy(i)) {
      refused = read_checked_component(upfw_file, plan, c, signed_entry, &checked_bytes);
      source = ImageSource::memory(checked_bytes.data());
    }
    if (refused != 0) {
      if (watcher != nullptr) watcher->component_ended(refused);
      return refused;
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
      r = nand_flash_check_file(env, &job, c.crc32, &plan.table,
                                signed_entry != nullptr ? signed_entry->sha256 : nullptr);
    }
    if (r != 0) r |= plan_component_bit(i);
    if (watcher != nullptr) watcher->component_ended(r);
    if (r != 0) return r;
  }

  if (commit_switch(env, plan) < 0) {
    std::fprintf(stderr, "set boot args  faild!\n");
    return kRunBootArgsFailed;
  }
  std::printf("\n\n end UPFW_run_update \n\n");
  return 0;
}

}  // namespace upd

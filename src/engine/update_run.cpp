#include "engine/update_run.h"

#include <cstdio>

#include "common/run_events.h"
#include "common/words.h"
#include "engine/nand_verify.h"
#include "engine/nand_writer.h"
#include "engine/system_prep.h"
#include "env/env_store.h"
#include "env/slot_mark.h"
#include "image/signed_image.h"

namespace upd {
namespace {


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

// The switching commit, exactly as the plan holds it (its room was proven
// with the others before the first erase).
int commit_switch(BootEnv& env, const UpdatePlan& plan) {
  if (plan.commits.empty() || plan.commits.back().kind != CommitKind::switching) return -1;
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
// kResultMarkFailed, before the slot is touched.
int mark_slot_incomplete(BootEnv& env, int slot, bool commit) {
  if (slot_mark_put(env, slot, true) == 0 && (!commit || env_commit(env) == 0)) return 0;
  return plan_mark_failed(slot);
}

// Puts one component on flash as the plan says: a partition that already
// holds it is left alone, any other is written (a single-copy component
// from the checked bytes in the plan); then it is read back and recorded,
// by the plan's own reading when that is what the run finds there. 0, or
// the composed code.
int put_component(RunContext& ctx, const char* upfw_file, UpdatePlan* plan,
                  const PlanComponent& c, int index) {
  const write_job& job = c.job;
  int r = 0;
  if (c.unchanged) {
    std::printf("Update %s partition: unchanged, not rewritten\n", job.part_name);
    if (RunWatcher* w = ctx.watcher) w->bytes_written(0, job.size);
  } else {
    // A single-copy partition is written only from bytes in memory whose
    // CRC (and digest) were checked: a file changed since leaves it as it is.
    if (c.single_copy && c.checked.size() != job.size) return plan_image_changed(upfw_file, job.part_name);
    const WriteSource source =
        c.single_copy ? WriteSource::memory(c.checked.data()) : plan_image_source(upfw_file, *plan);
    r = nand_flash_write_file(ctx, source, &job);
    if (r != 0) r |= kPhaseWrite;
  }
  if (r == 0) {
    clean_memory(ctx.platform);
    const ManifestEntry* signed_entry =
        plan->signed_mode ? manifest_entry(plan->trailer.manifest, index) : nullptr;
    r = c.read_in_plan ? nand_flash_check_read(ctx, &job, c.crc32, &plan->table, c.bad_blocks)
                       : nand_flash_check_file(ctx, &job, c.crc32, &plan->table,
                                               signed_entry != nullptr ? signed_entry->sha256 : nullptr);
  }
  return r != 0 ? r | c.result_bit : 0;
}

// One chosen component, announced, with the image's header read again: it
// must still be the one the plan was made from. 0, or the run's code.
int run_component(RunContext& ctx, const char* upfw_file, UpdatePlan* plan, int index) {
  const PlanComponent& c = plan->components[index];
  RunWatcher* watcher = ctx.watcher;
  print_job(index, c.job);
  if (watcher != nullptr) watcher->component_started(index, c.job.part_name, c.job.dev);
  clean_memory(ctx.platform);
  int r = plan_image_unchanged(ctx, upfw_file, *plan, c.job.part_name);
  if (r == 0) r = put_component(ctx, upfw_file, plan, c, index);
  if (watcher != nullptr) watcher->component_ended(r);
  return r;
}

}  // namespace

int update_plan_run(RunContext& ctx, const char* upfw_file, UpdatePlan* plan) {
  BootEnv& env = ctx.env;
  const int target = plan_target_slot(*plan);
  if (const int r = mark_slot_incomplete(env, target, false); r != 0) return r;
  umount_ai_part(ctx.platform);
  bool mark_committed = false;
  for (int i = UPFW_BLD; i < kImgEntryCount; ++i) {
    const PlanComponent& c = plan->components[i];
    if (!c.chosen) continue;
    if (c.slot_part && !mark_committed) {
      if (const int r = mark_slot_incomplete(env, target, true); r != 0) return r;
      mark_committed = true;
    }
    if (const int r = run_component(ctx, upfw_file, plan, i); r != 0) return r;
  }
  if (commit_switch(env, *plan) < 0) {
    std::fprintf(stderr, "set boot args  faild!\n");
    return kResultBootArgs;
  }
  std::printf("\n\n end UPFW_run_update \n\n");
  return 0;
}

int UPFW_run_update(RunContext& ctx, const char* upfw_file) {
  UpdatePlan plan;
  const int refused = update_plan_build(ctx, upfw_file, &plan);
  if (RunWatcher* watcher = ctx.watcher) watcher->run_started(plan.slot);
  if (refused != 0) return refused;
  // Every component's target, fit and image range and the environment are
  // checked before the first erase: a refusal leaves the flash as it was.
  if (const int unfit = update_plan_check(ctx, upfw_file, &plan); unfit != 0) return unfit;
  return update_plan_run(ctx, upfw_file, &plan);
}

}  // namespace upd

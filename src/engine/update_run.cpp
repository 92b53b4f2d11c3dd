#include "engine/update_run.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/crc32.h"
#include "common/run_events.h"
#include "common/words.h"
#include "engine/nand_verify.h"
#include "engine/nand_writer.h"
#include "engine/stream_run.h"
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
                  const PlanComponent& c, int index, RecordStore store) {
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
    r = c.read_in_plan
            ? nand_flash_check_read(ctx, &job, c.crc32, &plan->table, c.bad_blocks, store)
            : nand_flash_check_file(ctx, &job, c.crc32, &plan->table,
                                    signed_entry != nullptr ? signed_entry->sha256 : nullptr, store);
  }
  return r != 0 ? r | c.result_bit : 0;
}

// One chosen component, announced, with the image's header read again: it
// must still be the one the plan was made from; its record stored as
// `store` says. 0, or the run's code.
int run_component(RunContext& ctx, const char* upfw_file, UpdatePlan* plan, int index,
                  RecordStore store = RecordStore::commit) {
  const PlanComponent& c = plan->components[index];
  RunWatcher* watcher = ctx.watcher;
  print_job(index, c.job);
  if (watcher != nullptr) watcher->component_started(index, c.job.part_name, c.job.dev);
  clean_memory(ctx.platform);
  int r = plan_image_unchanged(ctx, upfw_file, *plan, c.job.part_name);
  if (r == 0) r = put_component(ctx, upfw_file, plan, c, index, store);
  if (watcher != nullptr) watcher->component_ended(r);
  return r;
}

// The run's end: the switching commit. 0, or kResultBootArgs.
int finish_run(BootEnv& env, const UpdatePlan& plan) {
  if (commit_switch(env, plan) < 0) {
    std::fprintf(stderr, "set boot args  faild!\n");
    return kResultBootArgs;
  }
  std::printf("\n\n end UPFW_run_update \n\n");
  return 0;
}

// Signed mode: component `index` went by with its manifest's SHA-256 (the
// stream hashed it as it came). 0, or the stream's code after its message.
int streamed_digest(RunContext& ctx, const UpdatePlan& plan, int index) {
  return plan.signed_mode ? stream_digest_result(ctx.image, plan.trailer.manifest, index) : 0;
}

// A single-copy component read whole from the stream into c->checked and
// proven against its SHA-256 (signed mode) and CRC-32, for a write from
// exactly those bytes: 0, or the stream's code after its message.
int read_streamed_component(RunContext& ctx, UpdatePlan* plan, int index) {
  PlanComponent* c = &plan->components[index];
  StreamImageSource& stream = *ctx.image.stream();
  std::vector<uint8_t>& bytes = c->checked;
  bytes.assign(c->job.size, 0);
  if (stream.read_at(bytes.data(), bytes.size(), c->job.offset) !=
      static_cast<ssize_t>(bytes.size())) {
    bytes.clear();
    return stream_failure_result(ctx.image);
  }
  const ManifestEntry* entry =
      plan->signed_mode ? manifest_entry(plan->trailer.manifest, index) : nullptr;
  if (entry != nullptr) {
    uint8_t digest[kSha256Size];
    sha256(bytes.data(), bytes.size(), digest);
    if (std::memcmp(digest, entry->sha256, kSha256Size) != 0) {
      bytes.clear();
      return stream_changed_result(ctx.image, index, kStreamDigestCheck);
    }
  }
  if (!stream.component_intact(index) || crc32(0, bytes.data(), bytes.size()) != c->crc32) {
    bytes.clear();
    return stream_changed_result(ctx.image, index);
  }
  return 0;
}

// One component as the stream brings it: a slot component written as its
// bytes come (after the slot's mark is committed) and read back, a
// single-copy one kept in memory, any other read and dropped; each that
// came whole proven against its SHA-256 (signed mode) and CRC-32 before the
// run's own verdict on it. 0, or the run's code.
int stream_component(RunContext& ctx, const char* upfw_file, UpdatePlan* plan, int index,
                     bool* mark_committed) {
  PlanComponent& c = plan->components[index];
  StreamImageSource& stream = *ctx.image.stream();
  if (c.chosen && c.single_copy) return read_streamed_component(ctx, plan, index);
  int r = 0;
  if (c.chosen && c.slot_part) {
    if (!*mark_committed) {
      if (const int m = mark_slot_incomplete(ctx.env, plan_target_slot(*plan), true); m != 0) return m;
      *mark_committed = true;
    }
    r = run_component(ctx, upfw_file, plan, index);
  } else {
    const img_entry& e = plan->header.entries[index];
    (void)stream.skip_to(uint64_t{e.offset} + e.size);
  }
  if (stream.failure() != StreamFailure::none) return stream_failure_result(ctx.image);
  // A write that failed before the stream brought the whole component ends
  // the run with the writer's code: nothing is known of the bytes to come.
  if (r != 0 && !stream.component_came(index)) return r;
  if (const int d = streamed_digest(ctx, *plan, index); d != 0) return d;
  if (!stream.component_intact(index)) return stream_changed_result(ctx.image, index);
  return r;
}

// Whether a run from a file writes component `index` before a slot
// component: its record is then the commit that carries the slot's mark.
bool recorded_before_slot(const UpdatePlan& plan, int index) {
  bool seen = false;
  for (int i : kPlanWriteOrder) {
    const PlanComponent& c = plan.components[i];
    if (i == index) seen = true;
    if (seen && i != index && c.chosen && c.slot_part) return true;
  }
  return false;
}

// The environment in memory as a run from a file has it once the
// components in `recorded` are recorded: the image the run began with
// (`before`), then the slot's mark and the records, in that run's order.
// A run from a stream records a bootloader only after the slot, a run from
// a file before it; rebuilt so, the stream's next commit writes, byte for
// byte, what the file's commit at the same point writes. 0, or
// kVerifyRecordFailed | the component's bit after the verifier's line (the
// image then as before the call).
int restage_records(BootEnv& env, const UpdatePlan& plan, const std::vector<uint8_t>& before,
                    const bool recorded[kImgEntryCount], int index) {
  std::vector<uint8_t> now;
  if (!env_image_save(env, &now)) return kVerifyRecordFailed | plan_component_bit(index);
  env_data_restore(env, before);
  bool ok = slot_mark_put(env, plan_target_slot(plan), true) == 0;
  for (int i : kPlanWriteOrder) {
    const int r = verify_record_index(plan.components[i].job.part_name);
    if (!ok || !recorded[i] || r < 0) continue;
    const part_info& record = plan.table.records[r];
    char text[kFwRecordTextSize];
    fw_record_format(record, text);
    ok = env_put(env, record.name, text) == 0;
  }
  if (ok) return 0;
  env_image_restore(env, now);
  std::fputs("set firmware info  faild!\n", stderr);
  return kVerifyRecordFailed | plan_component_bit(index);
}

// The single-copy components, after the slot's: each brought by the stream
// (when it was not held already), compared with the partition and
// written. A record that a run from a file commits before the slot is put
// into the environment in that run's place and rides the next commit (the
// next record's or the switching commit), as the slot's mark rides it
// there; a run that ends before that commit commits it by itself.
int stream_single_copy(RunContext& ctx, const char* upfw_file, UpdatePlan* plan,
                       const std::vector<uint8_t>& before, const bool passed[kImgEntryCount]) {
  bool recorded[kImgEntryCount] = {};
  for (int i = 0; i < kImgEntryCount; ++i) {
    const PlanComponent& c = plan->components[i];
    recorded[i] = passed[i] && c.chosen && c.slot_part;
  }
  bool pending = false;
  for (int i : kPlanWriteOrder) {
    PlanComponent& c = plan->components[i];
    if (!c.chosen || !c.single_copy) continue;
    int r = passed[i] ? 0 : read_streamed_component(ctx, plan, i);
    if (r == 0) plan_find_unchanged(ctx, plan, i);
    const bool later = recorded_before_slot(*plan, i);
    if (r == 0) r = run_component(ctx, upfw_file, plan, i,
                                  later ? RecordStore::table_only : RecordStore::commit);
    if (r == 0 && later) {
      recorded[i] = true;
      r = restage_records(ctx.env, *plan, before, recorded, i);
      pending = r == 0;
    } else if (r == 0) {
      pending = false;
    }
    if (r != 0) {
      if (pending) (void)env_commit(ctx.env);
      return r;
    }
  }
  return 0;
}

// The run from a stream (image/stream_source.h): the components in the
// order the stream brings them, the single-copy ones written last from the
// bytes it brought, then the switching commit.
int stream_plan_run(RunContext& ctx, const char* upfw_file, UpdatePlan* plan) {
  BootEnv& env = ctx.env;
  std::vector<uint8_t> before;
  (void)env_image_save(env, &before);
  if (const int r = mark_slot_incomplete(env, plan_target_slot(*plan), false); r != 0) return r;
  umount_ai_part(ctx.platform);
  bool mark_committed = false;
  int order[kImgEntryCount];
  const int n = stream_component_order(plan->header, order);
  bool passed[kImgEntryCount] = {};
  for (int k = 0; k < n; ++k) {
    if (const int r = stream_component(ctx, upfw_file, plan, order[k], &mark_committed); r != 0) return r;
    passed[order[k]] = true;
  }
  for (int i : kPlanWriteOrder) {
    PlanComponent& c = plan->components[i];
    if (!c.chosen || c.single_copy || passed[i]) continue;
    if (const int r = run_component(ctx, upfw_file, plan, i); r != 0) return r;
  }
  if (const int r = stream_single_copy(ctx, upfw_file, plan, before, passed); r != 0) return r;
  return finish_run(env, *plan);
}

}  // namespace

int update_plan_run(RunContext& ctx, const char* upfw_file, UpdatePlan* plan) {
  if (ctx.image.stream() != nullptr) return stream_plan_run(ctx, upfw_file, plan);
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
  return finish_run(env, *plan);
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

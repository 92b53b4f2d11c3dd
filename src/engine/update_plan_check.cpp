// The plan's check against the flash and the environment (update_plan.h):
// the writer's checks before its erase, the room of every commit, and the
// single-copy components read, proven and compared with their partitions.
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/crc32.h"
#include "engine/nand_verify.h"
#include "engine/update_plan.h"
#include "env/env_store.h"
#include "env/slot_mark.h"
#include "image/signed_image.h"
#include "platform/platform.h"

namespace upd {

namespace {

// The writer's checks before its erase, for every chosen component: 0, or
// the code the run would end with.
int check_writes(RunContext& ctx, const char* upfw_file, UpdatePlan* plan) {
  for (int i : kPlanWriteOrder) {
    PlanComponent& c = plan->components[i];
    if (!c.chosen) continue;
    const int r =
        nand_flash_plan_write(ctx, plan_image_source(upfw_file, *plan), &c.job, &c.target);
    if (r != 0) return r | kPhaseWrite | c.result_bit;
  }
  return 0;
}

// The environment cannot be committed at all: the code and message of the
// first commit the run makes, which is the first record that changes (a
// commit of unchanged data is not made while both copies agree), or the
// installed slot's incomplete mark before that slot's first erase when the
// environment does not hold it yet, else the boot strings.
int first_commit_failure(const BootEnv& env, const UpdatePlan& plan) {
  const bool mark_due =
      !slot_marked_incomplete(env, plan_target_slot(plan)) || !env_copies_in_sync(env);
  for (int i : kPlanWriteOrder) {
    const PlanComponent& c = plan.components[i];
    if (!c.chosen) continue;
    if (c.slot_part && mark_due) return plan_mark_failed(plan_target_slot(plan));
    if (verify_record_index(c.job.part_name) < 0) continue;
    if (c.record_changes || !env_copies_in_sync(env)) {
      std::fprintf(stderr, "set firmware info  faild!\n");
      return kVerifyRecordFailed | c.result_bit;
    }
  }
  std::fprintf(stderr, "set boot args  faild!\n");
  return kResultBootArgs;
}

// Whether the commits, made one after the other, fit the environment as
// it will be at each: 0, or the failing commit's code after its message.
int check_series(BootEnv& env, const std::vector<PlanCommit>& series) {
  std::vector<EnvChanges> commits;
  for (const PlanCommit& c : series) commits.push_back(c.changes);
  const int short_of_room = env_commits_fit(env, commits);
  if (short_of_room < 0) return 0;
  const PlanCommit& failing = series[static_cast<size_t>(short_of_room)];
  std::fputs(failing.failure_text.c_str(), stderr);
  return failing.failure_code;
}

// Every commit the run will make fits the environment as it will be then:
// 0, or the failing commit's code after its message. A run from a stream
// commits the slot's mark and records first, without the records of the
// single-copy components that come after the slot there; from the first of
// those on its environment is the one of a run from a file.
int check_commits(BootEnv& env, const UpdatePlan& plan, bool from_stream) {
  if (env_commit_check(env) != 0) return first_commit_failure(env, plan);
  if (const int r = check_series(env, plan.commits); r != 0 || !from_stream) return r;
  std::vector<PlanCommit> first;
  for (const PlanCommit& c : plan.commits) {
    if (c.kind == CommitKind::mark ||
        (c.kind == CommitKind::record && plan.components[c.component].slot_part)) {
      first.push_back(c);
    }
  }
  return check_series(env, first);
}

// Reads a single-copy component whole into c->checked through the plan's
// image source and checks those very bytes: their CRC-32 against the
// header the plan was made from and, in signed mode, their SHA-256 against
// the manifest. 0; kResultComponentDigest when the digest differs (signed
// mode); kResultImageChanged when the bytes cannot be read whole or their
// CRC differs.
int read_checked_component(RunContext& ctx, const char* upfw_file, const UpdatePlan& plan,
                           int index, PlanComponent* c) {
  std::vector<uint8_t>& bytes = c->checked;
  const ManifestEntry* signed_entry =
      plan.signed_mode ? manifest_entry(plan.trailer.manifest, index) : nullptr;
  {
    ImageUse use(ctx.image, upfw_file);
    if (signed_entry != nullptr) {
      // A signed plan always reads through the image's one handle.
      if (const int refused = read_signed_component(use.source(), *signed_entry, &bytes);
          refused != 0) {
        return refused;
      }
    } else {
      bytes.assign(c->job.size, 0);
      if (!use.ok() || use.source().read_at(bytes.data(), bytes.size(), c->job.offset) !=
                           static_cast<ssize_t>(bytes.size())) {
        bytes.clear();
      }
    }
  }
  if (bytes.size() == c->job.size && crc32(0, bytes.data(), bytes.size()) == c->crc32) return 0;
  bytes.clear();
  return plan_image_changed(upfw_file, c->job.part_name);
}

// Whether `later`, written where `earlier` was just written, finds its own
// pages there already: both laid down from the same erase, each padded
// with 0xFF to whole pages of `page` bytes, past `earlier`'s end the
// partition is erased.
bool same_after_write(const std::vector<uint8_t>& earlier, const std::vector<uint8_t>& later,
                      uint32_t page) {
  const size_t end = (later.size() + page - 1) / page * page;
  for (size_t at = 0; at < end; ++at) {
    const uint8_t want = at < later.size() ? later[at] : 0xFF;
    const uint8_t there = at < earlier.size() ? earlier[at] : 0xFF;
    if (want != there) return false;
  }
  return true;
}

}  // namespace

void plan_find_unchanged(RunContext& ctx, UpdatePlan* plan, int index) {
  PlanComponent& c = plan->components[index];
  const PlanComponent* rewritten_before = nullptr;
  for (int i : kPlanWriteOrder) {
    if (i == index) break;
    const PlanComponent& e = plan->components[i];
    if (e.chosen && !e.unchanged && std::strncmp(e.job.dev, c.job.dev, kWriteJobTextSize) == 0) {
      rewritten_before = &e;
    }
  }
  c.bad_blocks.clear();
  if (rewritten_before != nullptr) {
    c.unchanged = !rewritten_before->checked.empty() &&
                  same_after_write(rewritten_before->checked, c.checked, c.target.info.writesize);
    c.read_in_plan = false;
    return;
  }
  c.unchanged =
      nand_flash_same_content(ctx, WriteSource::memory(c.checked.data()), &c.job, &c.bad_blocks);
  c.read_in_plan = c.unchanged;
}

int update_plan_check(RunContext& ctx, const char* upfw_file, UpdatePlan* plan) {
  if (const int r = check_writes(ctx, upfw_file, plan); r != 0) return r;
  if (const int r = check_commits(ctx.env, *plan, ctx.image.stream() != nullptr); r != 0) return r;
  // A stream brings the single-copy components only after what comes
  // before them in the image: the run reads and proves them on the way.
  if (ctx.image.stream() != nullptr) return 0;
  for (int i : kPlanWriteOrder) {
    PlanComponent& c = plan->components[i];
    if (!c.chosen || !c.single_copy) continue;
    if (const int r = read_checked_component(ctx, upfw_file, *plan, i, &c); r != 0) return r;
    plan_find_unchanged(ctx, plan, i);
  }
  return 0;
}

}  // namespace upd

// The plan as text (update_plan.h): the reasons, the decisions and the
// plan that --plan prints.
#include <cstdio>

#include "common/words.h"
#include "engine/update_plan.h"
#include "env/trial_boot.h"

namespace upd {

// Gives the phrase that follows a component's decision in the printed plan, one case per
// PlanReason; the tests compare against these exact strings, such as "not older than installed".
const char* plan_reason_text(PlanReason reason) {
  switch (reason) {
    case PlanReason::not_in_image: return "not in the image";
    case PlanReason::other_ddr_variant: return "built for another memory variant";
    case PlanReason::older_version: return "older than installed";
    case PlanReason::always: return "always";
    case PlanReason::newer_or_equal: return "not older than installed";
    case PlanReason::ai_requested: return "requested by /tmp/ai_update";
    case PlanReason::ai_other_variant: return "built for another AI variant";
    case PlanReason::ai_content: return "content differs";
    case PlanReason::ai_unchosen: return "same AI variant and content";
  }
  // Reached only for a value outside the listed reasons, which then prints as an empty phrase.
  return "";
}

// An unchosen component reads "not written" whatever its unchanged flag says; a chosen one whose
// partition already holds it reads "unchanged: not rewritten".
const char* plan_decision_text(const PlanComponent& c) {
  if (!c.chosen) return "not written";
  return c.unchanged ? "unchanged: not rewritten" : "written";
}

namespace {

// The component's name in the plan ("bootloader", "kernel", ...).
const char* plan_component_name(int index) {
  switch (index) {
    case UPFW_CMD: return "update program";
    case UPFW_BLD: return "bootloader";
    case UPFW_KER: return "kernel";
    case UPFW_FS: return "root filesystem";
    case UPFW_TOOL: return "tool";
    case UPFW_BLD2: return "second bootloader";
    case UPFW_AI: return "AI partition";
    default: return "";
  }
}

// Prints the version as four dotted parts and the date zero-padded, so a month of 5 prints as
// "05".
void print_version_date(uint32_t version, uint32_t date) {
  std::printf("%u.%u.%u.%u (%04u-%02u-%02u)", version_platform(version), version_major(version),
              version_minor(version), version_build(version), date_year(date), date_month(date),
              date_day(date));
}

void print_record(const part_info& r) {
  // The name field may fill its whole array without a terminator, so the precision caps the read
  // at kPartNameSize.
  std::printf("%.*s ", static_cast<int>(kPartNameSize), r.name);
  print_version_date(r.version, r.date);
  std::printf(" %u bytes", r.size);
}

}  // namespace

void update_plan_print(const BootEnv& env, const char* upfw_file, const UpdatePlan& plan) {
  std::printf("Plan for %s: running system %d, new system %d\n", upfw_file, plan.slot,
              plan_target_slot(plan));
  const part_info& uboot = plan.table.records[kPartUboot];
  // Starts at the bootloader entry, and only image entries that carry data get a line.
  for (int i = UPFW_BLD; i < kImgEntryCount; ++i) {
    const PlanComponent& c = plan.components[i];
    const img_entry& e = plan.header.entries[i];
    if (!img_entry_has_data(e)) continue;
    std::printf("%s:", plan_component_name(i));
    // The size shown is the image entry's, against the target's capacity after bad blocks; both
    // appear only when the component was chosen.
    if (c.chosen) {
      std::printf(" %s (%s), %u of %llu bytes", c.job.dev, c.job.part_name, e.size,
                  static_cast<unsigned long long>(c.target.capacity));
    }
    std::printf("\n  installed ");
    // Both bootloaders show the uboot record from the plan's table; any other component shows its
    // installed record only when chosen, else "-".
    const bool bootloader = i == UPFW_BLD || i == UPFW_BLD2;
    const part_info* installed = bootloader ? &uboot : c.chosen ? &c.installed : nullptr;
    if (installed != nullptr) {
      print_version_date(installed->version, installed->date);
    } else {
      std::printf("-");
    }
    std::printf(", image ");
    print_version_date(e.version, e.date);
    std::printf(": %s (%s)\n", plan_decision_text(c), plan_reason_text(c.reason));
  }
  std::printf("bootargs before: %.*s\n", static_cast<int>(kBootStringSize), plan.bootargs_before);
  std::printf("bootargs after:  %.*s\n", static_cast<int>(kBootStringSize), plan.table.bootargs);
  std::printf("bootcmd before: %.*s\n", static_cast<int>(kBootStringSize), plan.bootcmd_before);
  std::printf("bootcmd after:  %.*s\n", static_cast<int>(kBootStringSize), plan.table.bootcmd);
  // The trial line appears only when the plan holds trial changes; its limit comes from the
  // environment passed in.
  if (!plan.trial_changes.empty()) {
    std::printf("trial boot: the new slot boots on trial (limit %u), falls back to slot %d\n",
                trial_state(env).limit, plan.slot);
  }
  for (int i = UPFW_BLD; i < kImgEntryCount; ++i) {
    part_info after;
    // A negative result means the record does not change; otherwise it indexes part_names, and the
    // line prints the installed record, then the record after the run.
    const int r = plan_record_change(plan.components[i], &after);
    if (r < 0) continue;
    const PlanComponent& c = plan.components[i];
    std::printf("record %s: ", part_names[r]);
    print_record(c.installed);
    std::printf(" -> ");
    print_record(after);
    std::printf("\n");
  }
}

}  // namespace upd

#include "engine/update_plan.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/report.h"
#include "common/words.h"
#include "engine/nand_verify.h"
#include "engine/stream_run.h"
#include "env/boot_slot.h"
#include "env/env_store.h"
#include "env/slot_mark.h"
#include "image/header_info.h"
#include "image/signed_image.h"
#include "image/verify.h"
#include "platform/platform.h"

namespace upd {
namespace {

constexpr char kAiTypeFile[] = "/tmp/ai_type";
constexpr char kAiUpdateFile[] = "/tmp/ai_update";
constexpr size_t kAiTypeMax = 31;


void set_text(char* field, const char* text) { std::snprintf(field, kWriteJobTextSize, "%.31s", text); }

void choose(PlanComponent* c, PlanReason reason, const mtd_dev& dev, const char* part_name) {
  c->chosen = true;
  c->reason = reason;
  set_text(c->job.dev, dev.dev);
  set_text(c->job.part_name, part_name);
}

// The device's AI bit from "/tmp/ai_type" (a decimal number; missing,
// empty or no number: 0).
uint64_t device_ai_val(Platform& p) {
  char text[kAiTypeMax + 1] = {};
  const int fd = p.open(kAiTypeFile, O_RDONLY);
  if (fd >= 0) {
    if (p.read(fd, text, kAiTypeMax) < 0) text[0] = '\0';
    p.close(fd);
  }
  errno = 0;
  const long ai_type = std::strtol(text, nullptr, 10);
  return ai_type >= 0 && ai_type <= 63 ? uint64_t{1} << ai_type : 0;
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

// Signed mode (keys installed): on the image's one handle (opened for the
// plan when the run's entry did not open it) checks the signature and the
// header digest, then makes the CRC pass with the components' SHA-256
// folded in; the header is the one the signature covers. *handled is false
// without keys: the image is then not even opened here and the run stays
// as it is. 0, or the refusal's code after its messages.
int check_signed_image_once(RunContext& ctx, const char* upfw_file, UpdatePlan* plan,
                            bool* handled) {
  *handled = false;
  const InstalledKeys* keys = nullptr;
  if (ctx.image.installed_keys(&keys) == 0) return 0;
  *handled = true;
  if (const int refused = plan->image.open(ctx.image, upfw_file); refused != 0) return refused;
  ImageUse use(ctx.image, upfw_file);
  if (!use.ok()) {
    print_sys_error("open output imager");
    return kResultImageCrc;
  }
  const int r = signed_mode_gate(ctx.image, use.source(), &plan->signed_mode, &plan->header,
                                 &plan->trailer);
  if (r != 0) return r;
  // A stream brings every component once: the run checks its SHA-256 and
  // CRC-32 on the way (update_run.h), not in a pass of its own before.
  if (ctx.image.stream() != nullptr) return 0;
  const int crc =
      check_img_crc_signed(use.source(), plan->header, plan->trailer.manifest,
                           ctx.image.proven(plan->header, plan->trailer), ctx.watcher);
  return crc == kResultComponentDigest ? crc : crc != 0 ? kResultImageCrc : 0;
}

// The line of a slot mark that cannot be stored.
std::string mark_failed_text(int slot) {
  return "Error: cannot mark slot " + std::to_string(slot) + " incomplete; nothing of it erased\n";
}

// The commits of the run, in its order: every firmware record that the
// verifier will commit (as flprog_set_part_info stores it), then the
// switching commit. A switching commit that cannot even be put together
// is left to the run, which reports it.
void plan_commits(const BootEnv& env, UpdatePlan* plan) {
  plan->commits.clear();
  // The installed slot's mark goes into memory first, so that every later
  // commit carries it (the switching commit removes it).
  const int target = plan_target_slot(*plan);
  plan->commits.push_back({CommitKind::mark,
                           {slot_mark_change(env, target, true)},
                           -1,
                           kResultMarkFailed,
                           mark_failed_text(target)});
  for (int i : kPlanWriteOrder) {
    const PlanComponent& c = plan->components[i];
    part_info after;
    const int r = c.chosen ? verify_record_index(c.job.part_name) : -1;
    if (r < 0) continue;
    if (plan_record_change(c, &after) < 0) after = plan->table.records[r];
    char text[kFwRecordTextSize];
    fw_record_format(after, text);
    plan->commits.push_back({CommitKind::record,
                             {{part_names[r], text}},
                             i,
                             kVerifyRecordFailed | plan_component_bit(i),
                             "set firmware info  faild!\n"});
  }
  PlanCommit switching{CommitKind::switching, {}, -1, kResultBootArgs, "set boot args  faild!\n"};
  if (plan_switch_changes(env, *plan, &switching.changes) == 0) plan->commits.push_back(switching);
}

}  // namespace

int plan_switch_changes(const BootEnv& env, const UpdatePlan& plan, EnvChanges* changes) {
  // The run marks the slot before its first erase (after this plan is
  // made): its switching commit always clears the mark.
  return boot_slot_changes(env, plan.table, plan_target_slot(plan), SlotMark::set_by_run,
                           plan.trial_changes, changes);
}

int plan_image_changed(const char* upfw_file, const char* what) {
  std::fprintf(stderr, "Image %s changed since it was checked: the update stops before writing %s\n",
               upfw_file, what);
  return kResultImageChanged;
}

int plan_image_unchanged(RunContext& ctx, const char* upfw_file, const UpdatePlan& plan,
                         const char* part_name) {
  ImageUse use(ctx.image, upfw_file);
  img_header now{};
  const bool same = use.ok() &&
                    use.source().read_at(&now, sizeof now, 0) == static_cast<ssize_t>(sizeof now) &&
                    std::memcmp(&now, &plan.header, sizeof now) == 0;
  return same ? 0 : plan_image_changed(upfw_file, part_name);
}

ImageHold& ImageHold::operator=(ImageHold&& other) noexcept {
  if (this != &other) {
    reset();
    image_ = other.image_;
    other.image_ = nullptr;
  }
  return *this;
}

int ImageHold::open(UpdateImage& image, const char* path) {
  if (image.is_open()) return 0;
  reset();
  const int refused = image.open(path);
  if (refused == 0 && image.is_open()) image_ = &image;
  return refused;
}

void ImageHold::reset() {
  if (image_ != nullptr) image_->close();
  image_ = nullptr;
}

WriteSource plan_image_source(const char* upfw_file, const UpdatePlan&) {
  return WriteSource::image(upfw_file);
}

int plan_target_slot(const UpdatePlan& plan) { return plan.slot == 1 ? 2 : 1; }

int plan_mark_failed(int slot) {
  std::fputs(mark_failed_text(slot).c_str(), stderr);
  return kResultMarkFailed;
}

bool plan_slot_component(int index) { return index == UPFW_KER || index == UPFW_FS; }

int plan_component_bit(int index) {
  switch (index) {
    case UPFW_BLD:
    case UPFW_BLD2: return kBitBootloader;
    case UPFW_KER: return kBitKernel;
    case UPFW_FS: return kBitRootfs;
    case UPFW_AI: return kBitAi;
    default: return 0;
  }
}

namespace {

// Start of the run: the image verified (signed mode: on its one handle)
// and its header read, equal to the one the pre-flight judged. 0, or the
// refusal after its messages.
int read_checked_header(RunContext& ctx, const char* upfw_file, UpdatePlan* plan) {
  std::printf("\n\nstart UPFW_run_update\n\n");
  std::printf("Verify image %s \n", upfw_file);
  bool signed_checks = false;
  if (const int r = check_signed_image_once(ctx, upfw_file, plan, &signed_checks); r != 0) {
    std::fprintf(stderr, "Verify update firmware faild!\n");
    return r;
  }
  // A stream brings every component once: the run checks its CRC-32 on
  // the way (update_run.h), not in a pass of its own before.
  const bool stream = ctx.image.stream() != nullptr;
  img_header crc_header{};
  if (!signed_checks && !stream &&
      check_img_crc(ctx.image, upfw_file, &crc_header, ctx.watcher) != 0) {
    std::fprintf(stderr, "Verify update firmware faild!\n");
    return kResultImageCrc;
  }
  img_header& header = plan->header;
  if (!signed_checks && image_get_header_info(ctx.image, upfw_file, &header) != 0) {
    if (stream && ctx.image.stream()->failure() != StreamFailure::none) {
      return stream_failure_result(ctx.image);
    }
    std::fprintf(stderr, "image_get_header_info faild!\n");
    return kResultFailed;
  }
  // One decision: the header the run works from is the one whose
  // components the CRC pass checked and the one the pre-flight gates judged.
  const img_header* judged = ctx.image.judged_header();
  if (stream) {
    if (ctx.image.stream()->failure() != StreamFailure::none) return stream_failure_result(ctx.image);
    if (const int r = stream_layout_check(header); r != 0) return r;
  }
  if ((!signed_checks && !stream && std::memcmp(&crc_header, &header, sizeof header) != 0) ||
      (judged != nullptr && std::memcmp(judged, &header, sizeof header) != 0)) {
    return plan_image_changed(upfw_file, "anything");
  }
  return 0;
}

// The installed records with the boot strings, and the MTD table: 0 or -4.
int read_tables(RunContext& ctx, UpdatePlan* plan) {
  std::printf("Get old ptb information!\n");
  flprog_get_part_table(ctx.env, &plan->table);
  std::memcpy(plan->bootargs_before, plan->table.bootargs, kBootStringSize);
  std::memcpy(plan->bootcmd_before, plan->table.bootcmd, kBootStringSize);
  std::printf("Get mtd device information!\n");
  if (get_mtd_info(ctx.platform, plan->mtd) != 0) {
    std::fprintf(stderr, "get_mtd_info faild!\n");
    return kResultPartTable;
  }
  return 0;
}

// The boot strings, edited in the plan's table only, name the other slot:
// 0, -4 or -10 after their messages.
int edit_boot_strings(UpdatePlan* plan) {
  part_table& table = plan->table;
  const int slot = plan->slot;
  const SlotDigits digits = find_slot_digits(&table);
  if (digits.rootfs == nullptr) {
    std::fprintf(stderr, "cmdline: %s \n", table.bootargs);
    std::fprintf(stderr, "bootargs not find fs, maybe NFS!\n");
    return kResultPartTable;
  }
  if (slot == 2 && *digits.rootfs == '2') {
    std::printf("  current is fs2 \n");
  } else if (slot == 1 && *digits.rootfs == '1') {
    std::printf("  current is fs1 \n");
  } else {
    std::fprintf(stderr, "unknow fs partition or current fs mismatch bootargs fs!\n");
    return kResultSlotMismatch;
  }
  if (digits.kernel == nullptr) {
    std::fprintf(stderr, " bootcmd is null!\n");
    return kResultPartTable;
  }
  set_slot_digits(digits, plan_target_slot(*plan));
  std::printf(slot == 2 ? "  current is ker2 \n" : "  current is ker1 \n");
  drop_ip_token(table.bootargs);
  return 0;
}

// A bootloader is written only for the board's memory variant and never
// to go back to an older one.
void choose_bootloaders(UpdatePlan* plan) {
  const img_entry* entries = plan->header.entries;
  const part_info& uboot = plan->table.records[kPartUboot];
  std::printf("1111start to check UPFW_BLD===(%d, %d, %d, %d)\n", entries[UPFW_BLD].size,
              entries[UPFW_BLD].offset, version_minor(entries[UPFW_BLD].version),
              version_minor(uboot.version));
  for (int i : {int{UPFW_BLD}, int{UPFW_BLD2}}) {
    const img_entry& e = entries[i];
    PlanComponent& c = plan->components[i];
    if (!img_entry_has_data(e)) continue;
    if (version_minor(e.version) != version_minor(uboot.version)) {
      c.reason = PlanReason::other_ddr_variant;
    } else if (e.version < uboot.version) {
      c.reason = PlanReason::older_version;
    } else {
      choose(&c, PlanReason::newer_or_equal, plan->mtd[kPartUboot], uboot.name);
    }
  }
}

// Kernel and root filesystem always go to the slot not running: 0, or -10
// (no root filesystem, after its message) or -9 (no kernel).
int choose_slot_components(UpdatePlan* plan) {
  const img_entry* entries = plan->header.entries;
  const bool from_1 = plan->slot == 1;
  if (!img_entry_has_data(entries[UPFW_FS])) {
    std::fprintf(stderr, "No filesys image!\n");
    return kResultSlotMismatch;
  }
  const mtd_dev& fs_dev = plan->mtd[from_1 ? kPartFs2 : kPartFs1];
  choose(&plan->components[UPFW_FS], PlanReason::always, fs_dev, fs_dev.name);
  if (!img_entry_has_data(entries[UPFW_KER])) return kResultNoKernel;
  const mtd_dev& ker_dev = plan->mtd[from_1 ? kPartKer2 : kPartKer1];
  choose(&plan->components[UPFW_KER], PlanReason::always, ker_dev, ker_dev.name);
  return 0;
}

// The AI partition: rewritten when asked for, when the image is built for
// another AI variant, or when its content differs from the installed one
// (records carry no CRC, so that is any AI component with a CRC). It is
// only ever rewritten with a component the image carries.
void choose_ai(Platform& p, UpdatePlan* plan) {
  const uint64_t ai_val = device_ai_val(p);
  plan->ai_val = ai_val;
  const uint64_t ai_upfw_val = plan->header.ai_upfw_val;
  std::printf("ai_val=%llx, *ai_upfw_val=%llx, xor=%llx\n", static_cast<unsigned long long>(ai_val),
              static_cast<unsigned long long>(ai_upfw_val),
              static_cast<unsigned long long>(ai_val ^ ai_upfw_val));
  constexpr uint32_t kInstalledAiCrc = 0;
  const img_entry& ai = plan->header.entries[UPFW_AI];
  if (!img_entry_has_data(ai)) return;
  PlanReason why = PlanReason::ai_unchosen;
  if (p.exists(kAiUpdateFile) == 0) {
    why = PlanReason::ai_requested;
  } else if (ai_val != ai_upfw_val) {
    why = PlanReason::ai_other_variant;
  } else if (ai.crc32 != kInstalledAiCrc) {
    why = PlanReason::ai_content;
  }
  PlanComponent& c = plan->components[UPFW_AI];
  c.reason = why;
  if (why != PlanReason::ai_unchosen) choose(&c, why, plan->mtd[kPartAi], plan->mtd[kPartAi].name);
}

// The jobs as the writer and the verifier will get them, with the records
// they will leave (a later write to the same partition sees the earlier's).
void fill_jobs(UpdatePlan* plan) {
  part_info records[kPartCount];
  std::memcpy(records, plan->table.records, sizeof records);
  for (int i : kPlanWriteOrder) {
    PlanComponent& c = plan->components[i];
    c.result_bit = plan_component_bit(i);
    c.slot_part = plan_slot_component(i);
    c.single_copy = i == UPFW_BLD || i == UPFW_BLD2 || i == UPFW_AI;
    if (!c.chosen) continue;
    const img_entry& e = plan->header.entries[i];
    c.job.offset = e.offset;
    c.job.size = e.size;
    c.job.flag = e.flag;
    c.job.addr = e.addr;
    c.job.version = e.version;
    c.job.date = e.date;
    c.job.pad = 1;
    c.crc32 = e.crc32;
    const int r = verify_record_index(c.job.part_name);
    if (r < 0) continue;
    part_info& rec = records[r];
    c.installed = rec;
    c.record_changes = std::strncmp(rec.name, part_names[r], kPartNameSize) != 0 ||
                       rec.size != e.size || rec.version != e.version || rec.date != e.date;
    verify_record_after(c.job, r, &rec);
  }
}

}  // namespace

int update_plan_build(RunContext& ctx, const char* upfw_file, UpdatePlan* plan) {
  BootEnv& env = ctx.env;
  *plan = UpdatePlan{};
  plan->slot = get_active_slot(ctx.platform);
  int r = read_checked_header(ctx, upfw_file, plan);
  if (r == 0) r = read_tables(ctx, plan);
  if (r == 0) r = edit_boot_strings(plan);
  if (r == 0) {
    choose_bootloaders(plan);
    r = choose_slot_components(plan);
  }
  if (r != 0) return r;
  choose_ai(ctx.platform, plan);
  fill_jobs(plan);
  // With trial boots on, the switching commit also starts the trial of the
  // new slot, with the slot that runs now as its fallback.
  plan->trial_changes = trial_start_puts(env, plan->bootargs_before, plan->bootcmd_before);
  plan_commits(env, plan);
  return 0;
}

int update_plan_make(RunContext& ctx, const char* upfw_file, UpdatePlan* plan) {
  const int refused = update_plan_build(ctx, upfw_file, plan);
  if (refused != 0) return refused;
  return update_plan_check(ctx, upfw_file, plan);
}

int plan_record_change(const PlanComponent& c, part_info* after) {
  if (!c.chosen || !c.record_changes) return -1;
  const int r = verify_record_index(c.job.part_name);
  if (r < 0) return -1;
  *after = c.installed;
  verify_record_after(c.job, r, after);
  return r;
}

}  // namespace upd

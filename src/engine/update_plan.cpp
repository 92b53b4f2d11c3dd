#include "engine/update_plan.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/report.h"
#include "common/words.h"
#include "env/boot_slot.h"
#include "env/env_store.h"
#include "env/slot_mark.h"
#include "image/header_info.h"
#include "image/image_file.h"
#include "image/signed_image.h"
#include "image/verify.h"
#include "platform/platform.h"

namespace upd {
namespace {

constexpr char kAiTypeFile[] = "/tmp/ai_type";
constexpr char kAiUpdateFile[] = "/tmp/ai_update";
constexpr size_t kAiTypeMax = 31;

// Refusals of the run before anything is written.
constexpr int kRunHeaderFailed = -1;
constexpr int kRunVerifyFailed = -2;
constexpr int kRunTableFailed = -4;
constexpr int kRunNoKernel = -9;
constexpr int kRunNoFilesys = -10;
// The verifier's code for a record that cannot be committed, and the run's
// code for boot strings that cannot be committed.
constexpr int kRecordCommitFailed = 17;
constexpr int kBootArgsFailed = 18;

// Components in the order the run writes them.
constexpr int kWriteOrder[] = {UPFW_BLD, UPFW_KER, UPFW_FS, UPFW_TOOL, UPFW_BLD2, UPFW_AI};

void set_text(char* field, const char* text) { std::snprintf(field, kWriteJobTextSize, "%.31s", text); }

void choose(PlanComponent* c, PlanReason reason, const mtd_dev& dev, const char* part_name) {
  c->chosen = true;
  c->reason = reason;
  set_text(c->job.dev, dev.dev);
  set_text(c->job.part_name, part_name);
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

// The record index the verifier updates for `part_name`, or -1.
int record_index(const char* part_name) {
  for (int i = 0; i < kPartCount; ++i) {
    if (std::strncmp(part_names[i], part_name, kWriteJobTextSize) == 0) return i;
  }
  return -1;
}

// Signed mode (keys installed): opens the image once into plan->image and
// on that handle checks the signature and the header digest, then makes
// the CRC pass with the components' SHA-256 folded in; the header is the
// one the signature covers. *handled is false without keys: the image is
// then not even opened here and the run stays as it is. 0, or the
// refusal's code after its messages.
int check_signed_image_once(const char* upfw_file, UpdatePlan* plan, bool* handled) {
  *handled = false;
  InstalledKeys installed;
  const int files = load_installed_keys(&installed);
  if (files == 0) return 0;
  *handled = true;
  plan->image.reset(image_open(upfw_file));
  if (plan->image.fd() < 0) {
    print_sys_error("open output imager");
    return kRunVerifyFailed;
  }
  const int r = signed_mode_gate(plan->image.fd(), installed, files, &plan->signed_mode,
                                 &plan->header, &plan->trailer);
  if (r != 0) return r;
  const int crc = check_img_crc_signed(plan->image.fd(), plan->header, plan->trailer.manifest);
  return crc == kResultComponentDigest ? crc : crc != 0 ? kRunVerifyFailed : 0;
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
  plan->commits.push_back(
      {{slot_mark_change(env, target, true)}, kPlanMarkFailed, mark_failed_text(target)});
  for (int i : kWriteOrder) {
    const PlanComponent& c = plan->components[i];
    part_info after;
    const int r = c.chosen ? record_index(c.job.part_name) : -1;
    if (r < 0) continue;
    if (plan_record_change(c, &after) < 0) after = plan->table.records[r];
    char text[kFwRecordTextSize];
    fw_record_format(after, text);
    plan->commits.push_back(
        {{{part_names[r], text}}, kRecordCommitFailed | plan_component_bit(i), "set firmware info  faild!\n"});
  }
  PlanCommit switching{{}, kBootArgsFailed, "set boot args  faild!\n"};
  if (plan_switch_changes(env, *plan, &switching.changes) == 0) plan->commits.push_back(switching);
}

}  // namespace

int plan_switch_changes(const BootEnv& env, const UpdatePlan& plan, EnvChanges* changes) {
  // The run marks the slot before its first erase (after this plan is
  // made): its switching commit always clears the mark.
  if (boot_args_changes(&plan.table, changes) != 0) return -1;
  changes->push_back(slot_mark_change(env, plan_target_slot(plan), false));
  changes->insert(changes->end(), plan.trial_changes.begin(), plan.trial_changes.end());
  return 0;
}

int plan_image_changed(const char* upfw_file, const char* what) {
  std::fprintf(stderr, "Image %s changed since it was checked: the update stops before writing %s\n",
               upfw_file, what);
  return kResultImageChanged;
}

int plan_image_unchanged(const char* upfw_file, const UpdatePlan& plan, const char* part_name) {
  const ImageSource source = plan_image_source(upfw_file, plan);
  const int fd = source.fd >= 0 ? source.fd : image_open(upfw_file);
  img_header now{};
  const bool same = fd >= 0 && platform().pread(fd, &now, sizeof now, 0) ==
                                   static_cast<ssize_t>(sizeof now) &&
                    std::memcmp(&now, &plan.header, sizeof now) == 0;
  if (fd >= 0 && source.fd < 0) image_close(fd);
  return same ? 0 : plan_image_changed(upfw_file, part_name);
}

ImageHandle& ImageHandle::operator=(ImageHandle&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void ImageHandle::reset(int fd) {
  if (fd_ >= 0) image_close(fd_);
  fd_ = fd;
}

ImageSource plan_image_source(const char* upfw_file, const UpdatePlan& plan) {
  return plan.signed_mode ? ImageSource::handle(plan.image.fd()) : ImageSource::file(upfw_file);
}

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
  return "";
}

int plan_target_slot(const UpdatePlan& plan) { return plan.slot == 1 ? 2 : 1; }

int plan_mark_failed(int slot) {
  std::fputs(mark_failed_text(slot).c_str(), stderr);
  return kPlanMarkFailed;
}

bool plan_slot_component(int index) { return index == UPFW_KER || index == UPFW_FS; }

int plan_component_bit(int index) {
  switch (index) {
    case UPFW_BLD:
    case UPFW_BLD2: return 0x100;
    case UPFW_KER: return 0x200;
    case UPFW_FS: return 0x400;
    case UPFW_AI: return 0x80;
    default: return 0;
  }
}

int update_plan_build(BootEnv& env, const char* upfw_file, UpdatePlan* plan) {
  *plan = UpdatePlan{};
  const int slot = get_active_slot();
  plan->slot = slot;
  std::printf("\n\nstart UPFW_run_update\n\n");
  std::printf("Verify image %s \n", upfw_file);
  bool signed_checks = false;
  if (const int r = check_signed_image_once(upfw_file, plan, &signed_checks); r != 0) {
    std::fprintf(stderr, "Verify update firmware faild!\n");
    return r;
  }
  img_header crc_header{};
  if (!signed_checks && check_img_crc(upfw_file, &crc_header) != 0) {
    std::fprintf(stderr, "Verify update firmware faild!\n");
    return kRunVerifyFailed;
  }
  img_header& header = plan->header;
  if (!signed_checks && image_get_header_info(upfw_file, &header) != 0) {
    std::fprintf(stderr, "image_get_header_info faild!\n");
    return kRunHeaderFailed;
  }
  // One decision: the header the run works from is the one whose
  // components the CRC pass checked and the one the pre-flight gates judged.
  const img_header* judged = image_judged_header(upfw_file);
  if ((!signed_checks && std::memcmp(&crc_header, &header, sizeof header) != 0) ||
      (judged != nullptr && std::memcmp(judged, &header, sizeof header) != 0)) {
    return plan_image_changed(upfw_file, "anything");
  }
  std::printf("Get old ptb information!\n");
  part_table& table = plan->table;
  flprog_get_part_table(env, &table);
  std::memcpy(plan->bootargs_before, table.bootargs, kBootStringSize);
  std::memcpy(plan->bootcmd_before, table.bootcmd, kBootStringSize);
  std::printf("Get mtd device information!\n");
  mtd_dev* mtd = plan->mtd;
  if (get_mtd_info(mtd) != 0) {
    std::fprintf(stderr, "get_mtd_info faild!\n");
    return kRunTableFailed;
  }

  // The boot strings, edited in the table only, name the other slot.
  const SlotDigits digits = find_slot_digits(&table);
  if (digits.rootfs == nullptr) {
    std::fprintf(stderr, "cmdline: %s \n", table.bootargs);
    std::fprintf(stderr, "bootargs not find fs, maybe NFS!\n");
    return kRunTableFailed;
  }
  if (slot == 2 && *digits.rootfs == '2') {
    std::printf("  current is fs2 \n");
  } else if (slot == 1 && *digits.rootfs == '1') {
    std::printf("  current is fs1 \n");
  } else {
    std::fprintf(stderr, "unknow fs partition or current fs mismatch bootargs fs!\n");
    return kRunNoFilesys;
  }
  if (digits.kernel == nullptr) {
    std::fprintf(stderr, " bootcmd is null!\n");
    return kRunTableFailed;
  }
  set_slot_digits(digits, plan_target_slot(*plan));
  std::printf(slot == 2 ? "  current is ker2 \n" : "  current is ker1 \n");
  drop_ip_token(table.bootargs);

  // Choice of the components.
  PlanComponent* comp = plan->components;
  const img_entry* entries = header.entries;
  const part_info& uboot = table.records[kPartUboot];
  std::printf("1111start to check UPFW_BLD===(%d, %d, %d, %d)\n", entries[UPFW_BLD].size,
              entries[UPFW_BLD].offset, version_minor(entries[UPFW_BLD].version),
              version_minor(uboot.version));
  // A bootloader is written only for the board's memory variant and never
  // to go back to an older one.
  for (int i : {int{UPFW_BLD}, int{UPFW_BLD2}}) {
    const img_entry& e = entries[i];
    if (!img_entry_has_data(e)) continue;
    if (version_minor(e.version) != version_minor(uboot.version)) {
      comp[i].reason = PlanReason::other_ddr_variant;
    } else if (e.version < uboot.version) {
      comp[i].reason = PlanReason::older_version;
    } else {
      choose(&comp[i], PlanReason::newer_or_equal, mtd[kPartUboot], uboot.name);
    }
  }
  if (!img_entry_has_data(entries[UPFW_FS])) {
    std::fprintf(stderr, "No filesys image!\n");
    return kRunNoFilesys;
  }
  const mtd_dev& fs_dev = mtd[slot == 1 ? kPartFs2 : kPartFs1];
  choose(&comp[UPFW_FS], PlanReason::always, fs_dev, fs_dev.name);
  if (!img_entry_has_data(entries[UPFW_KER])) return kRunNoKernel;
  const mtd_dev& ker_dev = mtd[slot == 1 ? kPartKer2 : kPartKer1];
  choose(&comp[UPFW_KER], PlanReason::always, ker_dev, ker_dev.name);

  // The AI partition: rewritten when asked for, when the image is built for
  // another AI variant, or when its content differs from the installed one
  // (records carry no CRC, so that is any AI component with a CRC). It is
  // only ever rewritten with a component the image carries.
  const uint64_t ai_val = device_ai_val();
  plan->ai_val = ai_val;
  const uint64_t ai_upfw_val = header.ai_upfw_val;
  std::printf("ai_val=%llx, *ai_upfw_val=%llx, xor=%llx\n", static_cast<unsigned long long>(ai_val),
              static_cast<unsigned long long>(ai_upfw_val),
              static_cast<unsigned long long>(ai_val ^ ai_upfw_val));
  constexpr uint32_t kInstalledAiCrc = 0;
  const img_entry& ai = entries[UPFW_AI];
  if (img_entry_has_data(ai)) {
    PlanReason why = PlanReason::ai_unchosen;
    if (platform().exists(kAiUpdateFile) == 0) {
      why = PlanReason::ai_requested;
    } else if (ai_val != ai_upfw_val) {
      why = PlanReason::ai_other_variant;
    } else if (ai.crc32 != kInstalledAiCrc) {
      why = PlanReason::ai_content;
    }
    comp[UPFW_AI].reason = why;
    if (why != PlanReason::ai_unchosen) choose(&comp[UPFW_AI], why, mtd[kPartAi], mtd[kPartAi].name);
  }

  // The jobs as the writer and the verifier will get them.
  part_info records[kPartCount];
  std::memcpy(records, table.records, sizeof records);
  for (int i : kWriteOrder) {
    PlanComponent& c = comp[i];
    if (!c.chosen) continue;
    const img_entry& e = entries[i];
    c.job.offset = e.offset;
    c.job.size = e.size;
    c.job.flag = e.flag;
    c.job.addr = e.addr;
    c.job.version = e.version;
    c.job.date = e.date;
    c.job.pad = 1;
    c.crc32 = e.crc32;
    const int r = record_index(c.job.part_name);
    if (r < 0) continue;
    part_info& rec = records[r];
    c.installed = rec;
    c.record_changes = std::strncmp(rec.name, part_names[r], kPartNameSize) != 0 ||
                       rec.size != e.size || rec.version != e.version || rec.date != e.date;
    std::snprintf(rec.name, sizeof rec.name, "%.31s", part_names[r]);
    rec.size = e.size;
    rec.version = e.version;
    rec.date = e.date;
  }
  // With trial boots on, the switching commit also starts the trial of the
  // new slot, with the slot that runs now as its fallback.
  plan->trial_changes = trial_start_puts(env, plan->bootargs_before, plan->bootcmd_before);
  plan_commits(env, plan);
  return 0;
}

int update_plan_make(BootEnv& env, const char* upfw_file, UpdatePlan* plan) {
  const int refused = update_plan_build(env, upfw_file, plan);
  if (refused != 0) return refused;
  return update_plan_check(env, upfw_file, plan);
}

int plan_record_change(const PlanComponent& c, part_info* after) {
  if (!c.chosen || !c.record_changes) return -1;
  const int r = record_index(c.job.part_name);
  if (r < 0) return -1;
  *after = c.installed;
  std::snprintf(after->name, sizeof after->name, "%.31s", part_names[r]);
  after->size = c.job.size;
  after->version = c.job.version;
  after->date = c.job.date;
  return r;
}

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

void print_version_date(uint32_t version, uint32_t date) {
  std::printf("%u.%u.%u.%u (%04u-%02u-%02u)", version_platform(version), version_major(version),
              version_minor(version), version_build(version), date_year(date), date_month(date),
              date_day(date));
}

void print_record(const part_info& r) {
  std::printf("%.*s ", static_cast<int>(kPartNameSize), r.name);
  print_version_date(r.version, r.date);
  std::printf(" %u bytes", r.size);
}

}  // namespace

void update_plan_print(const BootEnv& env, const char* upfw_file, const UpdatePlan& plan) {
  std::printf("Plan for %s: running system %d, new system %d\n", upfw_file, plan.slot,
              plan_target_slot(plan));
  const part_info& uboot = plan.table.records[kPartUboot];
  for (int i = UPFW_BLD; i < kImgEntryCount; ++i) {
    const PlanComponent& c = plan.components[i];
    const img_entry& e = plan.header.entries[i];
    if (!img_entry_has_data(e)) continue;
    std::printf("%s:", plan_component_name(i));
    if (c.chosen) {
      std::printf(" %s (%s), %u of %llu bytes", c.job.dev, c.job.part_name, e.size,
                  static_cast<unsigned long long>(c.target.capacity));
    }
    std::printf("\n  installed ");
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
  if (!plan.trial_changes.empty()) {
    std::printf("trial boot: the new slot boots on trial (limit %u), falls back to slot %d\n",
                trial_state(env).limit, plan.slot);
  }
  for (int i = UPFW_BLD; i < kImgEntryCount; ++i) {
    part_info after;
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

int update_plan_check(BootEnv& env, const char* upfw_file, UpdatePlan* plan) {
  for (int i : kWriteOrder) {
    PlanComponent& c = plan->components[i];
    if (!c.chosen) continue;
    const int r = nand_flash_plan_write(plan_image_source(upfw_file, *plan), &c.job, &c.target);
    if (r != 0) return r | kPlanPhaseWrite | plan_component_bit(i);
  }
  // The first commit the run makes is the first record that changes (a
  // commit of unchanged data is not made while both copies agree), or the
  // installed slot's incomplete mark before that slot's first erase when
  // the environment does not hold it yet, else the boot strings.
  if (env_commit_check(env) != 0) {
    bool mark_due =
        !slot_marked_incomplete(env, plan_target_slot(*plan)) || !env_copies_in_sync(env);
    for (int i : kWriteOrder) {
      const PlanComponent& c = plan->components[i];
      if (c.chosen && plan_slot_component(i) && mark_due) {
        return plan_mark_failed(plan_target_slot(*plan));
      }
      if (!c.chosen || record_index(c.job.part_name) < 0) continue;
      if (c.record_changes || !env_copies_in_sync(env)) {
        std::fprintf(stderr, "set firmware info  faild!\n");
        return kRecordCommitFailed | plan_component_bit(i);
      }
    }
    std::fprintf(stderr, "set boot args  faild!\n");
    return kBootArgsFailed;
  }
  // Every commit the run will make fits the environment as it will be then.
  std::vector<EnvChanges> commits;
  for (const PlanCommit& c : plan->commits) commits.push_back(c.changes);
  const int short_of_room = env_commits_fit(env, commits);
  if (short_of_room >= 0) {
    const PlanCommit& failing = plan->commits[static_cast<size_t>(short_of_room)];
    std::fputs(failing.failure_text.c_str(), stderr);
    return failing.failure_code;
  }
  for (int i : {int{UPFW_BLD}, int{UPFW_BLD2}, int{UPFW_AI}}) {
    PlanComponent& c = plan->components[i];
    if (c.chosen) c.unchanged = nand_flash_same_content(plan_image_source(upfw_file, *plan), &c.job);
  }
  return 0;
}

}  // namespace upd

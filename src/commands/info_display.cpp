/*
 * Prints the firmware records, incomplete slot marks, trial state, MTD table and environment for
 * the show and version options. Both options read the records through flprog_get_part_table and
 * tag each name line with record_marker's result. Show also adds the trial line and the health
 * fall-back note, and ends with the platform's MTD listing and hs_printenv.
 */
#include "commands/info_display.h"

#include <cstdio>
#include <cstring>

#include "commands/health_fallback.h"
#include "common/program_version.h"
#include "common/words.h"
#include "engine/system_facts.h"
#include "env/env_store.h"
#include "env/trial_boot.h"
#include "env/fw_records.h"
#include "env/slot_mark.h"
#include "platform/platform.h"

namespace upd {

const char* record_marker(const part_table& t, const char* name) {
  // Plain substring search: a name is "current" wherever it occurs inside bootargs or bootcmd.
  // This test runs before the NFS one.
  if (std::strstr(t.bootargs, name) != nullptr || std::strstr(t.bootcmd, name) != nullptr)
    return "current";
  // With "nfs" anywhere in bootargs, every name that contains "fs" is tagged "nfs".
  if (std::strstr(t.bootargs, "nfs") != nullptr && std::strstr(name, "fs") != nullptr) return "nfs";
  return "";
}

namespace {

void print_name_line(const part_table& t, const char* name) {
  const char* marker = record_marker(t, name);
  if (marker[0] != '\0') std::printf("%s:(%s)\n", name, marker);
  else std::printf("%s:\n", name);
}

void print_version_and_name(const part_table& t, const part_info& r) {
  print_name_line(t, r.name);
  std::printf("\tversion = %d.%d.%d.%d\n", version_platform(r.version), version_major(r.version),
              version_minor(r.version), version_build(r.version));
}

void print_date(uint32_t date) {
  std::printf("\tdate    = %d/%d/%d\n", date_year(date), date_month(date), date_day(date));
}

// The records part of show_uboot_info.
void show_fw_info(const BootEnv& env) {
  std::printf("Quorvanta update version: %s \n", "1.0.1");
  part_table t;
  flprog_get_part_table(env, &t);
  for (const part_info& r : t.records) {
    // Records of size 0 are left out here, while show_version_info skips records whose version is
    // 0 instead.
    if (r.size == 0) continue;
    print_version_and_name(t, r);
    // The size is shown in hex and in whole KiB, rounded down: 0x00180000 gives 1536 K.
    std::printf("\tsize    = 0x%08X (%d K)\n", r.size, static_cast<int>(r.size / 1024));
    print_date(r.date);
  }
  // Slots an update left incomplete (none on a camera that never had one).
  for (int slot : {1, 2}) {
    if (slot_marked_incomplete(env, slot)) {
      std::printf("ker%d/fs%d:(incomplete: an update must install it before -S %d)\n", slot, slot,
                  slot);
    }
  }
}

}  // namespace

int show_uboot_info(const BootEnv& env) {
  show_fw_info(env);
  // The trial line and the fall-back note appear only while a trial is on. The note line is
  // skipped when health_fallback is absent or not in its form.
  if (const TrialState t = trial_state(env); t.on) {
    std::printf("Trial boot: %s\n", trial_state_text(t, get_active_slot(env.platform())).c_str());
    const std::string note = health_fallback_text(health_fallback_note(env));
    if (!note.empty()) std::printf("Trial boot: %s\n", note.c_str());
  }
  std::printf("\nMore details:\n\n");
  std::printf("Mtd information: \n");
  env.platform().run_command("cat /proc/mtd ");
  const int rc = hs_printenv(env);
  if (rc < 0) {
    // stdout is flushed first, so the error line comes after everything already printed.
    std::fflush(stdout);
    std::fprintf(stderr, "hs_printenv faild!\n");
    return rc;
  }
  return 0;
}

void show_version_info(const BootEnv& env) {
  std::printf("Quorvanta update version: %s\n", kUpdateVersion);
  part_table t;
  flprog_get_part_table(env, &t);
  for (const part_info& r : t.records) {
    if (r.version == 0) continue;
    print_version_and_name(t, r);
    std::printf("\tsize    = %d K\n", static_cast<int>(r.size / 1024));
    print_date(r.date);
  }
}

}  // namespace upd

// Firmware records and the partition table kept in the boot environment.
//
// Every partition's installed firmware is recorded in one variable named
// after the partition, whose value is the record text
//   "name:%s\tver:0x%08x\tsize:%u\tdate:0x%08x "
// (name, version, size, date; note the version before the size).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace upd {

class BootEnv;     // env/boot_env.h
struct EnvChange;  // env/env_store.h

constexpr int kPartCount = 11;
enum PartIndex : int {
  kPartUboot = 0, kPartEnv1, kPartEnv2, kPartKer1, kPartKer2, kPartFs1, kPartFs2,
  kPartCfg, kPartOem, kPartRsd, kPartAi,
};
inline constexpr const char* part_names[kPartCount] = {
    "uboot", "env1", "env2", "ker1", "ker2", "fs1", "fs2", "cfg", "oem", "rsd", "ai"};

constexpr size_t kPartNameSize = 32;
constexpr size_t kBootStringSize = 512;
constexpr size_t kFwRecordTextSize = 128;

struct part_info {
  char name[kPartNameSize];
  uint32_t size;
  uint32_t version;
  uint32_t date;
};

struct part_table {
  part_info records[kPartCount];
  char bootargs[kBootStringSize];
  char bootcmd[kBootStringSize];
};

// Parses a record text into `info` (zeroed first); fields after the first
// mismatch stay 0. A name longer than its field leaves the name empty.
void fw_record_parse(const char* text, part_info* info);

// Loads every record and both boot strings; always 0.
int flprog_get_part_table(const BootEnv& env, part_table* table);
// Writes one record under its own name; the commit's result (0 or -1).
int flprog_set_part_info(BootEnv& env, const part_info* info);
// Puts "bootargs" and "bootcmd" (each only when not empty) and commits
// once; that commit's result, or 0 when neither is written.
int flprog_set_boot_args(BootEnv& env, const part_table* table);

// The changes flprog_set_boot_args commits for `table` (none when both
// strings are empty). 0, or -1 after "Error: boot string not terminated\n"
// when a string fills its whole field.
int boot_args_changes(const part_table* table, std::vector<EnvChange>* changes);

// Formats the record text of `info` into `out` (kFwRecordTextSize bytes).
void fw_record_format(const part_info& info, char* out);

}  // namespace upd

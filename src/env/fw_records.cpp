// Firmware records and the partition table kept in the boot environment.
#include "env/fw_records.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "env/env_store.h"

namespace upd {

// These asserts tie the header's array sizes to the constants used below as bounds by strnlen,
// copy_whole and the length checks. Resizing a field without its constant then fails to compile.
static_assert(sizeof(part_info::name) == kPartNameSize);
static_assert(sizeof(part_table::bootargs) == kBootStringSize);
static_assert(sizeof(part_table::bootcmd) == kBootStringSize);

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void skip_space(const char*& p) {
  while (is_space(*p)) ++p;
}

bool literal(const char*& p, const char* lit) {
  const size_t n = std::strlen(lit);
  // strncmp stops at the NUL of p, so a short input simply mismatches. On a mismatch p is not
  // moved.
  if (std::strncmp(p, lit, n) != 0) return false;
  p += n;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Up to 8 hexadecimal digits after optional white space.
bool hex_word(const char*& p, uint32_t* out) {
  skip_space(p);
  uint32_t v = 0;
  int n = 0;
  // The eight-digit cap leaves any ninth digit unread. "0x123456789" gives 0x12345678 with p on
  // "9", so the next literal fails.
  for (; n < 8 && hex_digit(*p) >= 0; ++n, ++p) v = v << 4 | static_cast<uint32_t>(hex_digit(*p));
  if (n == 0) return false;
  *out = v;
  return true;
}

// A decimal number after optional white space (kept modulo 2^32).
bool dec_word(const char*& p, uint32_t* out) {
  skip_space(p);
  uint32_t v = 0;
  int n = 0;
  // There is no digit limit, so large values wrap around: "4294967296" gives 0.
  for (; *p >= '0' && *p <= '9'; ++n, ++p) v = v * 10 + static_cast<uint32_t>(*p - '0');
  if (n == 0) return false;
  *out = v;
  return true;
}

// Copies `value` with its NUL into `field` when it fits; else the field is
// left empty (a stored text is never cut).
void copy_whole(char* field, size_t field_size, const char* value) {
  field[0] = '\0';
  if (value == nullptr) return;
  // len == field_size means no NUL within the field. 511 characters fit a 512-byte field; 512
  // characters leave it empty.
  const size_t len = strnlen(value, field_size);
  if (len < field_size) std::memcpy(field, value, len + 1);
}

}  // namespace

void fw_record_format(const part_info& info, char* out) {
  // The name is bounded by strnlen, so a name filling all 32 bytes without a NUL is never read
  // past. snprintf cuts the text to kFwRecordTextSize; the longest record is 84 characters.
  std::snprintf(out, kFwRecordTextSize, "name:%.*s\tver:0x%08x\tsize:%u\tdate:0x%08x ",
                static_cast<int>(strnlen(info.name, kPartNameSize)), info.name, info.version,
                info.size, info.date);
}

void fw_record_parse(const char* text, part_info* info) {
  *info = part_info{};
  if (text == nullptr) return;
  const char* p = text;
  if (!literal(p, "name:")) return;
  skip_space(p);
  const char* name = p;
  while (*p != '\0' && !is_space(*p)) ++p;
  const size_t name_len = static_cast<size_t>(p - name);
  if (name_len == 0) return;
  // A name of kPartNameSize or more characters is skipped, but parsing goes on with the version.
  // The zeroed struct supplies the NUL.
  if (name_len < kPartNameSize) std::memcpy(info->name, name, name_len);
  skip_space(p);
  if (!literal(p, "ver:0x") || !hex_word(p, &info->version)) return;
  skip_space(p);
  if (!literal(p, "size:") || !dec_word(p, &info->size)) return;
  skip_space(p);
  if (!literal(p, "date:0x")) return;
  // A failing date is left at 0; nothing follows it.
  hex_word(p, &info->date);
}

int flprog_get_part_table(const BootEnv& env, part_table* table) {
  // Padding is cleared too, so a table read from an environment without records compares equal to
  // an all-zero table.
  std::memset(table, 0, sizeof *table);
  for (int i = 0; i < kPartCount; ++i) {
    const char* value = hs_getenv(env, part_names[i]);
    // records[i] belongs to part_names[i], whatever name its text holds. A missing variable leaves
    // its record zeroed.
    if (value != nullptr) fw_record_parse(value, &table->records[i]);
  }
  copy_whole(table->bootargs, sizeof table->bootargs, hs_getenv(env, "bootargs"));
  copy_whole(table->bootcmd, sizeof table->bootcmd, hs_getenv(env, "bootcmd"));
  return 0;
}

int flprog_set_part_info(BootEnv& env, const part_info* info) {
  const size_t name_len = strnlen(info->name, kPartNameSize);
  // The name must be non-empty and terminated within its field, because it also names the
  // variable.
  if (name_len == 0 || name_len == kPartNameSize) {
    std::fprintf(stderr, "Error: firmware record without a valid name\n");
    return -1;
  }
  char name[kPartNameSize];
  // name_len < kPartNameSize here, so the NUL copied lies inside the field.
  std::memcpy(name, info->name, name_len + 1);
  char text[kFwRecordTextSize];
  fw_record_format(*info, text);
  return hs_setenv(env, name, text);
}

int boot_args_changes(const part_table* table, EnvChanges* changes) {
  changes->clear();
  // An empty string means "leave as is", not "remove".
  const bool set_args = table->bootargs[0] != '\0';
  const bool set_cmd = table->bootcmd[0] != '\0';
  if (!set_args && !set_cmd) return 0;
  // Both strings are checked, even if only one is set. A string that fills its whole field is
  // refused before any change is listed, so neither is written.
  if (strnlen(table->bootargs, kBootStringSize) == kBootStringSize ||
      strnlen(table->bootcmd, kBootStringSize) == kBootStringSize) {
    std::fprintf(stderr, "Error: boot string not terminated\n");
    return -1;
  }
  if (set_args) changes->push_back({"bootargs", table->bootargs});
  if (set_cmd) changes->push_back({"bootcmd", table->bootcmd});
  return 0;
}

int flprog_set_boot_args(BootEnv& env, const part_table* table) {
  EnvChanges changes;
  if (boot_args_changes(table, &changes) != 0) return -1;
  // With nothing to change, 0 is returned without a commit, so flash is not touched.
  if (changes.empty()) return 0;
  // Both strings change together or not at all: a failed change undoes the
  // other one before anything is committed.
  return env_commit_changes(env, changes);
}

}  // namespace upd

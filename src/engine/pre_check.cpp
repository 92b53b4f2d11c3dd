#include "engine/pre_check.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/result_codes.h"
#include "common/report.h"
#include "common/words.h"
#include "engine/identity.h"
#include "engine/phy_probe.h"
#include "engine/stream_run.h"
#include "engine/system_facts.h"
#include "env/env_store.h"
#include "env/fw_records.h"
#include "image/img_format.h"
#include "image/signed_image.h"
#include "image/update_image.h"
#include "platform/platform.h"

namespace upd {
namespace {

constexpr char kSensorTypeFile[] = "/tmp/sensor_type";
constexpr size_t kSensorTypeMax = 32;
constexpr const char* kDebugOverrideFiles[] = {"/tmp/updbg", "/mnt/nand2/updbg"};
constexpr uint32_t kDdr1gBootloaderLastDate = 0x07E50416;  // 2021/4/22
constexpr unsigned kDdr1gVariant = 5;

// The image's root filesystem version, split for the gates.
struct Version {
  unsigned platform, major, minor, build;
};

bool version_lt(const Version& v, unsigned major, unsigned build) {
  return v.major < major || (v.major == major && v.build < build);
}
bool version_eq(const Version& v, unsigned major, unsigned build) {
  return v.major == major && v.build == build;
}
bool date_lt(uint32_t date, unsigned year, unsigned month, unsigned day) {
  return date < make_date(year, month, day);
}
bool before_december_2021(uint32_t date) {
  return date_year(date) <= 2020 || (date_year(date) == 2021 && date_month(date) <= 11);
}

// Refusal with a fixed text: the text and a line end go into the message
// buffer, which the system error printer then reports.
int refuse(char* msg, int code, const char* text) {
  std::snprintf(msg, kResultMsgSize, "%s\n", text);
  print_sys_error(msg);
  return code;
}

// Refusal with a text that carries values: the text is the format.
int refuse_values(char* msg, int code, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(msg, kResultMsgSize, format, ap);
  va_end(ap);
  print_sys_error(msg);
  return code;
}

part_info installed_record(const BootEnv& env, const char* name) {
  part_info r{};
  if (const char* text = hs_getenv(env, name)) fw_record_parse(text, &r);
  return r;
}

// S names sensor N when S without its last character (normally its line
// end) is N or the beginning of N.
bool sensor_is(const char* sensor, const char* name) {
  const size_t len = std::strlen(sensor);
  return len >= 1 && std::strncmp(sensor, name, len - 1) == 0;
}

void read_sensor_type(Platform& p, char* out /* kSensorTypeMax + 1 bytes, zeroed */) {
  const int fd = p.open(kSensorTypeFile, O_RDONLY);
  if (fd < 0) return;
  const ssize_t n = p.read(fd, out, kSensorTypeMax);
  if (n < 0) out[0] = '\0';
  p.close(fd);
}

bool debug_override(Platform& p) {
  for (const char* path : kDebugOverrideFiles)
    if (p.exists(path) == 0) return true;
  return false;
}

// What the version gates look at. The sensor type is read when the first
// gate that needs it is reached, and the installed bootloader's record is
// looked up by its gate, as the gates come.
struct GateFacts {
  const BootEnv& env;
  Version v;
  uint32_t d;               // the root filesystem's date word
  uint32_t bootloader_date; // the image's bootloader entry's date word
  const char* id;           // the product identity, AI code migrated
  bool sensor_read = false;
  char sensor[kSensorTypeMax + 1] = {};

  const char* sensor_type() {
    if (!sensor_read) read_sensor_type(env.platform(), sensor);
    sensor_read = true;
    return sensor;
  }
};

// How a gate's refusal text is made: a fixed text (gains a line end), or a
// format filled with V's major and build, with D's year, month and day, or
// with nothing.
enum class GateText { fixed, major_build, date, format };

// One version gate: its name, the test that refuses (whether it applies to
// this camera and the image is below its minimum), the code and the text.
struct Gate {
  const char* name;
  bool (*refuses)(GateFacts& f);
  int code;
  GateText kind;
  const char* text;
};

bool at_least_79_r7(const GateFacts& f) {
  return !(version_lt(f.v, 7, 79) || (version_eq(f.v, 7, 79) && before_december_2021(f.d)));
}

constexpr Gate kGates[] = {
    {"AV300/DV300", [](GateFacts& f) { return version_lt(f.v, 7, 77); }, kResultVersionGate,
     GateText::fixed, "AV300/DV300 version must >= XX.7.0.77."},
    {"1 GB DDR bootloader",
     [](GateFacts& f) {
       const part_info uboot = installed_record(f.env, part_names[kPartUboot]);
       return version_minor(uboot.version) == kDdr1gVariant &&
              f.bootloader_date <= kDdr1gBootloaderLastDate;
     },
     kResultVersionGate, GateText::fixed, "1G ddr can not be degrade to 2021.4.25."},
    {"imx334 sensor",
     [](GateFacts& f) { return sensor_is(f.sensor_type(), "imx334") && version_lt(f.v, 7, 78); },
     kResultVersionGate, GateText::major_build, "imx33444 Sensor version[%d][%d] must >= 7.0.78 \n"},
    {"sc200ai sensor",
     [](GateFacts& f) { return sensor_is(f.sensor_type(), "sc200ai") && !at_least_79_r7(f); },
     kResultVersionGate, GateText::date,
     "new sensor[sc200ai] , date[%d, %d, %d], version must >= XX.7.0.79-r7\n"},
    {"Torvex",
     [](GateFacts& f) { return identity_field_is(f.id, kIdModel, "61") && version_lt(f.v, 7, 78); },
     kResultVersionGate, GateText::fixed, "Torvex version must >= 78 \n"},
    {"Lumeno (20X)",
     [](GateFacts& f) { return identity_field_is(f.id, kIdLumeno, "X") && version_lt(f.v, 7, 78); },
     kResultVersionGate, GateText::fixed, "Lumeno(20X) version must >= 78 \n"},
    {"castrel V3.1",
     [](GateFacts& f) { return identity_field_is(f.id, kIdVariant, "6") && !at_least_79_r7(f); },
     kResultVersionGate, GateText::date,
     "castrel V3.1(GD+(-5)), date[%d, %d, %d], version must >= XX.7.0.79-r7\n"},
    {"Pellan2 fill light or Wiegand",
     [](GateFacts& f) {
       const bool pellan2 = identity_field_is(f.id, kIdModel, "66") &&
                            (identity_field_is(f.id, kIdOption, "8") ||
                             identity_field_is(f.id, kIdOption, "9"));
       return pellan2 && (version_lt(f.v, 8, 1) || (version_eq(f.v, 8, 1) && date_lt(f.d, 2022, 5, 23)));
     },
     kResultVersionGate, GateText::date,
     "Pellan2 filLight or wiegand, date[%d, %d, %d], version must >= XX.8.0.1-r1-c5\n"},
    // The PHY is probed whenever the check gets this far: probe first,
    // version second.
    {"JL1101 PHY",
     [](GateFacts& f) {
       return get_net_phy_id(f.env.platform(), 3, 2) == kPhyIdJl1101 && version_lt(f.v, 8, 1);
     },
     kResultVersionGate, GateText::format, "new_phy[JL1101-N032C], version must >= XX.8.0.1\n"},
    {"CastrelV3B (wiper)",
     [](GateFacts& f) { return identity_field_is(f.id, kIdVariant, "7") && version_lt(f.v, 8, 2); },
     kResultVersionGate, GateText::fixed, "CastrelV3B(wiper) version must >= XX.8.0.2 \n"},
};

// The refusal of a gate, its text made as the gate says.
int refuse_by(const Gate& g, const GateFacts& f, char* msg) {
  switch (g.kind) {
    case GateText::fixed: return refuse(msg, g.code, g.text);
    case GateText::major_build: return refuse_values(msg, g.code, g.text, f.v.major, f.v.build);
    case GateText::date:
      return refuse_values(msg, g.code, g.text, date_year(f.d), date_month(f.d), date_day(f.d));
    case GateText::format: return refuse_values(msg, g.code, g.text);
  }
  return g.code;
}

// The version gates in their order; the first that refuses ends the check.
int check_gates(GateFacts* facts, char* msg) {
  for (const Gate& g : kGates) {
    if (g.refuses(*facts)) return refuse_by(g, *facts, msg);
  }
  return 0;
}

// Reads the image's header through the run's image (signed mode: the
// proven header, with the components' digests checked too, which the
// image keeps for the run's CRC pass). 0, or the refusal.
int read_judged_header(UpdateImage& image, const char* upfw_file, char* result_msg,
                       img_header* header, bool* signed_mode) {
  ImageUse use(image, upfw_file);
  if (!use.ok()) return refuse(result_msg, -1, "open output imager");
  // Signed mode: the signature and the header digest are proven before any
  // header field is looked at, and the header used is the proven one.
  Trailer trailer;
  int gate = signed_mode_gate(image, use.source(), signed_mode, header, &trailer);
  // The components too, before a gate can store the product identity: a
  // refused signed image writes nothing. A stream brings them only later:
  // the gates judge its verified header, and the run proves each
  // component's SHA-256 as it goes by, before it goes on.
  ProvenComponents proven;
  if (gate == 0 && *signed_mode && image.stream() == nullptr)
    gate = check_component_digests(use.source(), trailer.manifest, &proven);
  if (gate != 0) {
    std::snprintf(result_msg, kResultMsgSize, "%s\n", result_code_text(gate));
    return gate;
  }
  if (*signed_mode) image.set_proven(*header, trailer, proven);
  const ssize_t n = *signed_mode ? static_cast<ssize_t>(sizeof *header)
                                 : use.source().read(header, sizeof *header);
  if (n != static_cast<ssize_t>(sizeof *header)) {
    if (image.stream() != nullptr) {
      const int r = stream_failure_result(image);
      std::snprintf(result_msg, kResultMsgSize, "%s\n", result_code_text(r));
      return r;
    }
    return refuse(result_msg, -1, "read output imager");
  }
  // The gates judge this header; the run's own reading must equal it.
  image.set_judged_header(*header);
  return 0;
}

// A date that names no day (month 13, day 0, 31 April) is refused before
// any gate can write (the identity store): installed, it would refuse
// every later release by the date check. The date word 0 is no date at
// all (what an entry without a component carries) and is judged by the
// date check as always.
int check_calendar_date(uint32_t d, char* result_msg) {
  if (d == 0 || date_is_calendar(d)) return 0;
  std::snprintf(result_msg, kResultMsgSize,
                "The date of update_firmware[%d.%d.%d] is no calendar date, update exit.\n",
                date_year(d), date_month(d), date_day(d));
  std::fputs(result_msg, stderr);
  return kResultDateNotCalendar;
}

// The image must be built for the installed firmware's platform.
int check_platform(const BootEnv& env, const Version& v, char* result_msg) {
  part_info installed = installed_record(env, part_names[kPartFs1]);
  if (version_platform(installed.version) == v.platform) return 0;
  installed = installed_record(env, part_names[kPartFs2]);
  if (version_platform(installed.version) == v.platform) return 0;
  env_report_not_loaded(env);  // no records at all: say why first
  return refuse_values(result_msg, kResultPlatform, "CPU not match firmware, version[%d, %d], update exit.",
                       version_platform(installed.version), v.platform);
}

// No going back to firmware older than the running one. The override
// files do not count in signed mode: they would let an older signed image
// back in.
int check_not_older(const BootEnv& env, uint32_t d, bool signed_mode, char* result_msg) {
  if (!signed_mode && debug_override(env.platform())) return 0;
  part_table table;
  if (flprog_get_part_table(env, &table) < 0) {
    std::fprintf(stderr, "flprog_get_part_table faild!\n");
    return kResultPartTable;
  }
  const int slot = get_active_slot(env.platform());
  const uint32_t current = table.records[slot == 1 ? kPartFs1 : kPartFs2].date;
  if (current <= d) return 0;
  return refuse_values(result_msg, kResultVersionGate,
                       "The time of update_firmware[%d.%d.%d] < cur_firmware[%d.%d.%d]\n",
                       date_year(d), date_month(d), date_day(d), date_year(current),
                       date_month(current), date_day(current));
}

// The product identity, read (and stored when it came from the EEPROM) and
// its AI variant checked against the image: 0, or -1 after the refusal.
int check_identity(BootEnv& env, img_header* header, char* id, char* result_msg) {
  if (get_chipinfo(env, id) != 0) {
    env_report_not_loaded(env);
    return refuse(result_msg, -1, "Can't read chipinfo.");
  }
  std::printf("\n$$$$$$ product=%s \n\n", id);
  if (check_ai_upfw(env, header, id) != 0) {
    return refuse(result_msg, -1, "Firmware Update AI Failed!");
  }
  return 0;
}

// The checks with the reason formatted into result_msg (kResultMsgSize
// bytes).
int pre_check(RunContext& ctx, const char* upfw_file, char* result_msg) {
  BootEnv& env = ctx.env;
  img_header header{};
  bool signed_mode = false;
  if (const int r = read_judged_header(ctx.image, upfw_file, result_msg, &header, &signed_mode);
      r != 0) {
    return r;
  }
  const uint32_t fs_version = header.entries[UPFW_FS].version;
  const uint32_t d = header.entries[UPFW_FS].date;
  const Version v{version_platform(fs_version), version_major(fs_version),
                  version_minor(fs_version), version_build(fs_version)};
  std::printf("==date:%d, %d, %d==\n", date_year(d), date_month(d), date_day(d));
  std::printf("version = %d.%d.%d.%d\n", v.platform, v.major, v.minor, v.build);
  int r = check_calendar_date(d, result_msg);
  if (r == 0) r = check_platform(env, v, result_msg);
  if (r == 0) r = check_not_older(env, d, signed_mode, result_msg);
  char id[kChipinfoBufferSize] = {};
  if (r == 0) r = check_identity(env, &header, id, result_msg);
  if (r != 0) return r;
  GateFacts facts{env, v, d, header.entries[UPFW_BLD].date, id};
  return check_gates(&facts, result_msg);
}

}  // namespace

Outcome UPFW_pre_check(RunContext& ctx, const char* upfw_file) {
  char result_msg[kResultMsgSize] = {};
  const int r = pre_check(ctx, upfw_file, result_msg);
  return {r, result_msg};
}

}  // namespace upd

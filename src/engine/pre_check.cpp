#include "engine/pre_check.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/report.h"
#include "common/words.h"
#include "engine/identity.h"
#include "engine/phy_probe.h"
#include "engine/system_facts.h"
#include "env/env_store.h"
#include "env/fw_records.h"
#include "image/image_file.h"
#include "image/img_format.h"
#include "image/signed_image.h"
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
[[gnu::format(printf, 3, 4)]] int refuse_fmt(char* msg, int code, const char* format, ...) {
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

void read_sensor_type(char* out /* kSensorTypeMax + 1 bytes, zeroed */) {
  const int fd = platform().open(kSensorTypeFile, O_RDONLY);
  if (fd < 0) return;
  const ssize_t n = platform().read(fd, out, kSensorTypeMax);
  if (n < 0) out[0] = '\0';
  platform().close(fd);
}

bool debug_override() {
  for (const char* path : kDebugOverrideFiles)
    if (platform().exists(path) == 0) return true;
  return false;
}

}  // namespace

int UPFW_pre_check(BootEnv& env, const char* upfw_file, char* result_msg) {
  img_header header{};
  const int fd = image_open(upfw_file);
  if (fd < 0) return refuse(result_msg, -1, "open output imager");
  // Signed mode: the signature and the header digest are proven before any
  // header field is looked at, and the header used is the proven one.
  bool signed_mode = false;
  Trailer trailer;
  int gate = signed_mode_gate(fd, &signed_mode, &header, &trailer);
  // The components too, before a gate can store the product identity: a
  // refused signed image writes nothing.
  if (gate == 0 && signed_mode) gate = check_component_digests(fd, trailer.manifest);
  if (const int r = gate; r != 0) {
    image_close(fd);
    std::snprintf(result_msg, kResultMsgSize, "%s\n", signed_result_text(r));
    return r;
  }
  const ssize_t n = signed_mode ? static_cast<ssize_t>(sizeof header)
                                : platform().read(fd, &header, sizeof header);
  image_close(fd);
  if (n != static_cast<ssize_t>(sizeof header)) return refuse(result_msg, -1, "read output imager");
  // The gates judge this header; the run's own reading must equal it.
  image_set_judged_header(upfw_file, header);

  const uint32_t fs_version = header.entries[UPFW_FS].version;
  const uint32_t d = header.entries[UPFW_FS].date;
  const Version v{version_platform(fs_version), version_major(fs_version),
                  version_minor(fs_version), version_build(fs_version)};
  std::printf("==date:%d, %d, %d==\n", date_year(d), date_month(d), date_day(d));
  std::printf("version = %d.%d.%d.%d\n", v.platform, v.major, v.minor, v.build);

  // A date that names no day (month 13, day 0, 31 April) is refused before
  // any gate can write (the identity store): installed, it would refuse
  // every later release by the date check. The date word 0 is no date at
  // all (what an entry without a component carries) and is judged by the
  // date check as always.
  if (d != 0 && !date_is_calendar(d)) {
    std::snprintf(result_msg, kResultMsgSize,
                  "The date of update_firmware[%d.%d.%d] is no calendar date, update exit.\n",
                  date_year(d), date_month(d), date_day(d));
    std::fputs(result_msg, stderr);
    return kResultDateNotCalendar;
  }

  // The image must be built for the installed firmware's platform.
  part_info installed = installed_record(env, part_names[kPartFs1]);
  if (version_platform(installed.version) != v.platform) {
    installed = installed_record(env, part_names[kPartFs2]);
    if (version_platform(installed.version) != v.platform) {
      env_report_not_loaded(env);  // no records at all: say why first
      return refuse_fmt(result_msg, -15, "CPU not match firmware, version[%d, %d], update exit.",
                        version_platform(installed.version), v.platform);
    }
  }

  // No going back to firmware older than the running one. The override
  // files do not count in signed mode: they would let an older signed image
  // back in.
  if (signed_mode || !debug_override()) {
    part_table table;
    if (flprog_get_part_table(env, &table) < 0) {
      std::fprintf(stderr, "flprog_get_part_table faild!\n");
      return -4;
    }
    const int slot = get_active_slot();
    const uint32_t current = table.records[slot == 1 ? kPartFs1 : kPartFs2].date;
    if (current > d) {
      return refuse_fmt(result_msg, -16,
                        "The time of update_firmware[%d.%d.%d] < cur_firmware[%d.%d.%d]\n",
                        date_year(d), date_month(d), date_day(d), date_year(current),
                        date_month(current), date_day(current));
    }
  }

  char id[kChipinfoBufferSize] = {};
  if (get_chipinfo(env, id) != 0) {
    env_report_not_loaded(env);
    return refuse(result_msg, -1, "Can't read chipinfo.");
  }
  std::printf("\n$$$$$$ product=%s \n\n", id);

  if (check_ai_upfw(env, &header, id) != 0) {
    return refuse(result_msg, -1, "Firmware Update AI Failed!");
  }

  // Version gates: each applies to some hardware and asks for a minimum.
  if (version_lt(v, 7, 77)) return refuse(result_msg, -16, "AV300/DV300 version must >= XX.7.0.77.");

  const part_info uboot = installed_record(env, part_names[kPartUboot]);
  if (version_minor(uboot.version) == kDdr1gVariant &&
      header.entries[UPFW_BLD].date <= kDdr1gBootloaderLastDate) {
    return refuse(result_msg, -16, "1G ddr can not be degrade to 2021.4.25.");
  }

  char sensor[kSensorTypeMax + 1] = {};
  read_sensor_type(sensor);
  if (sensor_is(sensor, "imx334") && version_lt(v, 7, 78)) {
    return refuse_fmt(result_msg, -16, "imx33444 Sensor version[%d][%d] must >= 7.0.78 \n", v.major,
                      v.build);
  }
  if (sensor_is(sensor, "sc200ai") &&
      (version_lt(v, 7, 79) || (version_eq(v, 7, 79) && before_december_2021(d)))) {
    return refuse_fmt(result_msg, -16,
                      "new sensor[sc200ai] , date[%d, %d, %d], version must >= XX.7.0.79-r7\n",
                      date_year(d), date_month(d), date_day(d));
  }
  if (id[6] == '6' && id[7] == '1' && version_lt(v, 7, 78)) {
    return refuse(result_msg, -16, "Torvex version must >= 78 \n");
  }
  if (id[16] == 'X' && version_lt(v, 7, 78)) {
    return refuse(result_msg, -16, "Lumeno(20X) version must >= 78 \n");
  }
  if (id[13] == '6' &&
      (version_lt(v, 7, 79) || (version_eq(v, 7, 79) && before_december_2021(d)))) {
    return refuse_fmt(result_msg, -16,
                      "castrel V3.1(GD+(-5)), date[%d, %d, %d], version must >= XX.7.0.79-r7\n",
                      date_year(d), date_month(d), date_day(d));
  }
  if (id[6] == '6' && id[7] == '6' && (id[21] == '8' || id[21] == '9') &&
      (version_lt(v, 8, 1) || (version_eq(v, 8, 1) && date_lt(d, 2022, 5, 23)))) {
    return refuse_fmt(result_msg, -16,
                      "Pellan2 filLight or wiegand, date[%d, %d, %d], version must >= "
                      "XX.8.0.1-r1-c5\n",
                      date_year(d), date_month(d), date_day(d));
  }
  if (get_net_phy_id(3, 2) == kPhyIdJl1101 && version_lt(v, 8, 1)) {
    return refuse_fmt(result_msg, -16, "new_phy[JL1101-N032C], version must >= XX.8.0.1\n");
  }
  if (id[13] == '7' && version_lt(v, 8, 2)) {
    return refuse(result_msg, -16, "CastrelV3B(wiper) version must >= XX.8.0.2 \n");
  }
  return 0;
}

}  // namespace upd

// The pre-flight checks on virtual cameras: each gate at its boundary,
// in-process (result, message buffer, standard error) and as the operator
// runs it (exit status, update log).
#include "engine/pre_check.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/camera_fixture.h"
#include "support/capture.h"
#include "support/preflight_fixture.h"
#include "env/env_store.h"

namespace upd::test {
namespace {

const std::string kImage = "/dev/shm/updateFM.bin";
const std::string kNoEntry = ": No such file or directory\n";

// The camera and image of one pre-flight case. The running slot is 1; both
// slots record platform 45 and date 2020/1/1.
struct Facts {
  uint32_t version = ver(8, 0, 2);  // image root filesystem version
  uint32_t date = day(2022, 6, 1);  // image root filesystem date
  std::optional<std::string> chipinfo = kPlainId;  // nullopt: no variable
  std::optional<std::string> sensor = std::nullopt;             // nullopt: no file
  uint32_t uboot = 0;                              // installed record; 0: none
  uint32_t bld_date = day(2022, 1, 1);             // 0: no bootloader entry
  uint32_t phy = 0x1c;
  uint64_t ai = 0;
};

struct Case {
  const char* what;
  Facts s;
  int code;
  std::string msg;  // the message buffer afterwards
};

CameraSpec spec_for(const Facts& s) {
  CameraSpec config = preflight_camera_spec();
  config.env = {record_entry("fs1", ver(7, 0, 77), day(2020, 1, 1)),
              record_entry("fs2", ver(7, 0, 77), day(2020, 1, 1))};
  if (s.uboot != 0) config.env.push_back(record_entry("uboot", s.uboot, day(2021, 1, 1)));
  if (s.chipinfo) config.env.push_back("chipinfo=" + *s.chipinfo);
  char mem[96];
  std::snprintf(mem, sizeof mem, "phy_id=0x%08x\nready=1\nfinish_after=0\n", s.phy);
  config.mem = mem;
  return config;
}

class PreCheck : public CameraFixture {
 protected:
  void make(const Facts& s) { make(spec_for(s), s); }
  void make(const CameraSpec& config, const Facts& s) {
    make_camera(config);
    if (s.sensor) cam_->write("/tmp/sensor_type", *s.sensor);
    cam_->write(kImage, header_image(s.version, s.date, s.bld_date, s.ai));
  }
  // UPFW_pre_check in-process on a loaded environment.
  int check(std::string* out, std::string* err) {
    return pre_check_captured(kImage, msg_, out, err);
  }
  std::string log() const { return read_file(cam_->path("/mnt/nand/upfw.log")); }
  bool log_exists() const { return file_exists(cam_->path("/mnt/nand/upfw.log")); }
  std::string msg() const { return std::string(msg_, strnlen(msg_, sizeof msg_)); }

  // In-process and as a program (-a): the same result, the message in the
  // buffer, on standard error and in the log, the exit status its low
  // eight bits.
  void expect_case(const Case& c, const std::string& err_tail = kNoEntry) {
    SCOPED_TRACE(c.what);
    make(c.s);
    const RunResult r = run({"-a"});
    EXPECT_EQ(r.status, c.code & 0xFF);
    if (c.code == 0) {
      EXPECT_EQ(r.err, "");
      EXPECT_FALSE(log_exists());
    } else {
      EXPECT_EQ(r.err, c.msg + err_tail + c.msg);
      EXPECT_EQ(log(), log_bytes(std::to_string(c.code) + "\n", c.msg));
    }
    std::string out, err;
    EXPECT_EQ(check(&out, &err), c.code);
    EXPECT_EQ(msg(), c.msg);
    EXPECT_EQ(err, c.code == 0 ? "" : c.msg + err_tail);
  }

  char msg_[kResultMsgSize] = {};
};

const std::string kGate1 = "AV300/DV300 version must >= XX.7.0.77.\n";
const std::string kGate2 = "1G ddr can not be degrade to 2021.4.25.\n";
const std::string kGate5 = "Torvex version must >= 78 \n\n";
const std::string kGate6 = "Lumeno(20X) version must >= 78 \n\n";
const std::string kGate9 = "new_phy[JL1101-N032C], version must >= XX.8.0.1\n";
const std::string kGate10 = "CastrelV3B(wiper) version must >= XX.8.0.2 \n\n";

std::string sc200ai(unsigned y, unsigned m, unsigned d) {
  return "new sensor[sc200ai] , date[" + std::to_string(y) + ", " + std::to_string(m) + ", " +
         std::to_string(d) + "], version must >= XX.7.0.79-r7\n";
}
std::string castrel(unsigned y, unsigned m, unsigned d) {
  return "castrel V3.1(GD+(-5)), date[" + std::to_string(y) + ", " + std::to_string(m) + ", " +
         std::to_string(d) + "], version must >= XX.7.0.79-r7\n";
}
std::string pellan(unsigned y, unsigned m, unsigned d) {
  return "Pellan2 filLight or wiegand, date[" + std::to_string(y) + ", " + std::to_string(m) +
         ", " + std::to_string(d) + "], version must >= XX.8.0.1-r1-c5\n";
}

const std::string kTorvex = id_with({{6, '6'}, {7, '1'}});
const std::string kLumeno = id_with({{16, 'X'}});
const std::string kCastrel = id_with({{13, '6'}});
const std::string kPellan9 = id_with({{6, '6'}, {7, '6'}, {21, '9'}});
const std::string kPellan8 = id_with({{6, '6'}, {7, '6'}, {21, '8'}});
const std::string kWiper = id_with({{13, '7'}});

TEST_F(PreCheck, GatesAtTheirBoundaries) {
  const uint32_t kDdr1g = ver(7, 5, 1, 0);
  const uint32_t kDdrOther = ver(7, 4, 1, 0);
  const Case cases[] = {
      // Gate 1, for every camera: major 7, build 77; the minor byte plays no part.
      {"gate1 7.0.76", {.version = ver(7, 0, 76)}, -16, kGate1},
      {"gate1 7.255.76", {.version = ver(7, 255, 76)}, -16, kGate1},
      {"gate1 6.0.255", {.version = ver(6, 0, 255)}, -16, kGate1},
      {"gate1 7.0.77", {.version = ver(7, 0, 77)}, 0, ""},
      {"gate1 7.0.78", {.version = ver(7, 0, 78)}, 0, ""},
      {"gate1 8.0.0", {.version = ver(8, 0, 0)}, 0, ""},
      // Gate 2, 1 GB DDR bootloader installed: bootloader date above 2021/4/22.
      {"gate2 4/21", {.uboot = kDdr1g, .bld_date = day(2021, 4, 21)}, -16, kGate2},
      {"gate2 4/22", {.uboot = kDdr1g, .bld_date = day(2021, 4, 22)}, -16, kGate2},
      {"gate2 4/23", {.uboot = kDdr1g, .bld_date = day(2021, 4, 23)}, 0, ""},
      {"gate2 no bootloader entry", {.uboot = kDdr1g, .bld_date = 0}, -16, kGate2},
      {"gate2 other DDR", {.uboot = kDdrOther, .bld_date = day(2021, 4, 22)}, 0, ""},
      {"gate2 no uboot record", {.bld_date = 0}, 0, ""},
      // Gate 3, imx334 sensor: 7.x.78.
      {"gate3 7.0.77",
       {.version = ver(7, 0, 77), .sensor = "imx334\n"},
       -16,
       "imx33444 Sensor version[7][77] must >= 7.0.78 \n"},
      {"gate3 7.9.77 no line end",
       {.version = ver(7, 9, 77), .sensor = "imx334"},
       -16,
       "imx33444 Sensor version[7][77] must >= 7.0.78 \n"},
      {"gate3 7.0.78", {.version = ver(7, 0, 78), .sensor = "imx334\n"}, 0, ""},
      {"gate3 7.0.79", {.version = ver(7, 0, 79), .sensor = "imx334\n"}, 0, ""},
      {"gate3 other sensor", {.version = ver(7, 0, 77), .sensor = "imx335x\n"}, 0, ""},
      {"gate3 empty file", {.version = ver(7, 0, 77), .sensor = ""}, 0, ""},
      // Gate 4, sc200ai sensor: 7.x.79 from December 2021.
      {"gate4 7.0.78",
       {.version = ver(7, 0, 78), .date = day(2022, 1, 1), .sensor = "sc200ai\n"},
       -16,
       sc200ai(2022, 1, 1)},
      {"gate4 7.0.79 2021/11/30",
       {.version = ver(7, 0, 79), .date = day(2021, 11, 30), .sensor = "sc200ai\n"},
       -16,
       sc200ai(2021, 11, 30)},
      {"gate4 7.0.79 2020/12/31",
       {.version = ver(7, 0, 79), .date = day(2020, 12, 31), .sensor = "sc200ai\n"},
       -16,
       sc200ai(2020, 12, 31)},
      {"gate4 7.3.79 2021/12/1",
       {.version = ver(7, 3, 79), .date = day(2021, 12, 1), .sensor = "sc200ai\n"},
       0,
       ""},
      {"gate4 7.0.80 2020/1/1",
       {.version = ver(7, 0, 80), .date = day(2020, 1, 1), .sensor = "sc200ai\n"},
       0,
       ""},
      // A file holding only a line end names both sensors.
      {"gate3 line end only", {.version = ver(7, 0, 77), .sensor = "\n"}, -16,
       "imx33444 Sensor version[7][77] must >= 7.0.78 \n"},
      {"gate4 line end only",
       {.version = ver(7, 0, 78), .date = day(2021, 11, 1), .sensor = "\n"},
       -16,
       sc200ai(2021, 11, 1)},
      // Gate 5, Torvex: build 78.
      {"gate5 7.0.77", {.version = ver(7, 0, 77), .chipinfo = kTorvex}, -16, kGate5},
      {"gate5 7.0.78", {.version = ver(7, 0, 78), .chipinfo = kTorvex}, 0, ""},
      // Gate 6, Lumeno (20X): build 78.
      {"gate6 7.4.77", {.version = ver(7, 4, 77), .chipinfo = kLumeno}, -16, kGate6},
      {"gate6 7.0.78", {.version = ver(7, 0, 78), .chipinfo = kLumeno}, 0, ""},
      // Gate 7, castrel V3.1: 7.x.79 from December 2021.
      {"gate7 7.0.78",
       {.version = ver(7, 0, 78), .date = day(2022, 2, 2), .chipinfo = kCastrel},
       -16,
       castrel(2022, 2, 2)},
      {"gate7 7.0.79 2021/11/30",
       {.version = ver(7, 0, 79), .date = day(2021, 11, 30), .chipinfo = kCastrel},
       -16,
       castrel(2021, 11, 30)},
      {"gate7 7.1.79 2021/12/1",
       {.version = ver(7, 1, 79), .date = day(2021, 12, 1), .chipinfo = kCastrel},
       0,
       ""},
      {"gate7 7.0.80 2020/1/1",
       {.version = ver(7, 0, 80), .date = day(2020, 1, 1), .chipinfo = kCastrel},
       0,
       ""},
      // Gate 8, Pellan2 with fill light or Wiegand: 8.x.1 from 2022/5/23.
      {"gate8 8.0.0", {.version = ver(8, 0, 0), .chipinfo = kPellan9}, -16, pellan(2022, 6, 1)},
      {"gate8 8.0.1 2022/5/22",
       {.version = ver(8, 0, 1), .date = day(2022, 5, 22), .chipinfo = kPellan9},
       -16,
       pellan(2022, 5, 22)},
      {"gate8 8.7.1 2022/5/23 option 8",
       {.version = ver(8, 7, 1), .date = day(2022, 5, 23), .chipinfo = kPellan8},
       0,
       ""},
      {"gate8 8.0.1 2022/5/22 option 8",
       {.version = ver(8, 0, 1), .date = day(2022, 5, 22), .chipinfo = kPellan8},
       -16,
       pellan(2022, 5, 22)},
      {"gate8 8.0.2 2020/1/1",
       {.version = ver(8, 0, 2), .date = day(2020, 1, 1), .chipinfo = kPellan9},
       0,
       ""},
      {"gate8 other option",
       {.version = ver(8, 0, 0), .chipinfo = id_with({{6, '6'}, {7, '6'}, {21, '7'}})},
       0,
       ""},
      // Gate 9, JL1101-N032C PHY: 8.x.1; the whole read-data word counts.
      {"gate9 8.0.0", {.version = ver(8, 0, 0), .phy = 0x937C}, -16, kGate9},
      {"gate9 7.0.200", {.version = ver(7, 0, 200), .phy = 0x937C}, -16, kGate9},
      {"gate9 8.9.1", {.version = ver(8, 9, 1), .phy = 0x937C}, 0, ""},
      {"gate9 upper half set", {.version = ver(8, 0, 0), .phy = 0x1937C}, 0, ""},
      // Gate 10, CastrelV3B (wiper): 8.x.2.
      {"gate10 8.0.1", {.version = ver(8, 0, 1), .chipinfo = kWiper}, -16, kGate10},
      {"gate10 8.0.2", {.version = ver(8, 0, 2), .chipinfo = kWiper}, 0, ""},
      {"gate10 8.200.3", {.version = ver(8, 200, 3), .chipinfo = kWiper}, 0, ""},
      {"gate10 9.0.0", {.version = ver(9, 0, 0), .chipinfo = kWiper}, 0, ""},
      // Passing one gate does not pass the later ones.
      {"sc200ai passed, wiper refused",
       {.version = ver(7, 0, 80), .chipinfo = kWiper, .sensor = "sc200ai\n"},
       -16,
       kGate10},
  };
  for (const Case& c : cases) expect_case(c);
}

TEST_F(PreCheck, PlatformDateIdentityAndAiRefusals) {
  const Case cases[] = {
      {"image one day older than the running slot",
       {.date = day(2019, 12, 31)},
       -16,
       "The time of update_firmware[2019.12.31] < cur_firmware[2020.1.1]\n"},
      {"image as old as the running slot", {.date = day(2020, 1, 1)}, 0, ""},
      {"other platform",
       {.version = ver(8, 0, 2, 46)},
       -15,
       "CPU not match firmware, version[45, 46], update exit."},
      {"AI refused", {.ai = 0x10}, -1, "Firmware Update AI Failed!\n"},
  };
  for (const Case& c : cases) expect_case(c);
}

// A root filesystem date that names no day is refused right after the
// header is read: before the platform check, before the identity store,
// before anything is written (the identity is not stored: flash unchanged).
TEST_F(PreCheck, DateThatIsNoCalendarDateIsRefusedBeforeAnyWrite) {
  auto refused = [](unsigned y, unsigned m, unsigned d) {
    return "The date of update_firmware[" + std::to_string(y) + "." + std::to_string(m) + "." +
           std::to_string(d) + "] is no calendar date, update exit.\n";
  };
  const Case cases[] = {
      {"month 13", {.date = day(2023, 13, 1)}, kResultDateNotCalendar, refused(2023, 13, 1)},
      {"month 31", {.date = day(2023, 31, 12)}, kResultDateNotCalendar, refused(2023, 31, 12)},
      {"month 0", {.date = day(2023, 0, 5)}, kResultDateNotCalendar, refused(2023, 0, 5)},
      {"day 0", {.date = day(2023, 10, 0)}, kResultDateNotCalendar, refused(2023, 10, 0)},
      {"31 April", {.date = day(2023, 4, 31)}, kResultDateNotCalendar, refused(2023, 4, 31)},
      {"29 February of 2023", {.date = day(2023, 2, 29)}, kResultDateNotCalendar, refused(2023, 2, 29)},
      {"29 February of 2100", {.date = day(2100, 2, 29)}, kResultDateNotCalendar, refused(2100, 2, 29)},
      {"year 0", {.date = day(0, 6, 1)}, kResultDateNotCalendar, refused(0, 6, 1)},
      {"day 255", {.date = day(2023, 1, 255)}, kResultDateNotCalendar, refused(2023, 1, 255)},
      {"29 February of 2024", {.date = day(2024, 2, 29)}, 0, ""},
      {"31 December", {.date = day(2023, 12, 31)}, 0, ""},
  };
  for (const Case& c : cases) expect_case(c, "");
  // The date word 0 is no date (an entry without a component carries it):
  // judged by the date check as always.
  expect_case({"date 0", {.date = 0}, -16, "The time of update_firmware[0.0.0] < cur_firmware[2020.1.1]\n"});
  // The platform check comes later: a foreign image with such a date gets
  // the date refusal; and as an update, nothing is written.
  for (const Case& c : cases) {
    if (c.code == 0) continue;
    SCOPED_TRACE(c.what);
    Facts s = c.s;
    s.version = ver(8, 0, 2, 46);
    s.chipinfo = std::nullopt;  // a passing check would store the identity
    make(s);
    cam_->clear_logs();
    const std::string env = cam_->device_bytes("env1") + cam_->device_bytes("env2");
    const RunResult r = run({"-u"});
    EXPECT_EQ(r.status, 215);
    EXPECT_EQ(r.err, c.msg + c.msg);
    EXPECT_EQ(log(), log_bytes("-41\n", c.msg));
    EXPECT_EQ(cam_->flash_log(), std::vector<std::string>{});
    EXPECT_EQ(cam_->device_bytes("env1") + cam_->device_bytes("env2"), env);
  }
}

// The fs2 record decides when fs1 is missing, and names the platform in
// the refusal when both are (0 for a missing record).
TEST_F(PreCheck, PlatformFromEitherSlot) {
  Facts s;
  CameraSpec config = spec_for(s);
  config.env.erase(config.env.begin());  // no fs1
  make(config, s);
  std::string out, err;
  EXPECT_EQ(check(&out, &err), 0);

  config.env.erase(config.env.begin());  // no fs2 either
  make(config, s);
  EXPECT_EQ(check(&out, &err), -15);
  EXPECT_EQ(msg(), "CPU not match firmware, version[0, 45], update exit.");
}

// Slot 2 and no slot at all take the date of fs2.
TEST_F(PreCheck, RunningSlotDateDecides) {
  for (int slot : {2, 0}) {
    SCOPED_TRACE(slot);
    Facts s;
    s.date = day(2021, 3, 3);
    CameraSpec config = spec_for(s);
    config.slot = slot;
    config.env[1] = record_entry("fs2", ver(7, 0, 77), day(2021, 3, 4));
    make(config, s);
    std::string out, err;
    EXPECT_EQ(check(&out, &err), -16);
    EXPECT_EQ(msg(), "The time of update_firmware[2021.3.3] < cur_firmware[2021.3.4]\n");
    EXPECT_EQ(err, msg() + kNoEntry);
  }
}

// Either debug file skips the date check: an older image passes and the
// part table is not loaded.
TEST_F(PreCheck, DebugFileSkipsDateCheck) {
  for (const char* file : {"/tmp/updbg", "/mnt/nand2/updbg"}) {
    SCOPED_TRACE(file);
    Facts s;
    s.date = day(2019, 1, 1);
    make(s);
    cam_->write(file, "");
    std::string out, err;
    EXPECT_EQ(check(&out, &err), 0);
    EXPECT_EQ(err, "");
  }
}

TEST_F(PreCheck, UnreadableImage) {
  make(Facts{});
  cam_->write(kImage, std::string(2047, 'x'));
  std::string out, err;
  EXPECT_EQ(check(&out, &err), -1);
  EXPECT_EQ(msg(), "read output imager\n");
  EXPECT_EQ(out, "");

  std::remove(cam_->path(kImage).c_str());
  EXPECT_EQ(check(&out, &err), -1);
  EXPECT_EQ(msg(), "open output imager\n");
  EXPECT_EQ(err, "open output imager\n" + kNoEntry);
  EXPECT_EQ(out, "");
}

// A pass prints the image facts, the identity, the AI bits, the stored
// identity and the probe's mapping line; the probe reads PHY 3, register 2.
TEST_F(PreCheck, PassOutput) {
  Facts s;
  s.version = ver(8, 3, 2);
  s.date = day(2023, 10, 26);
  s.ai = 0x40;
  make(s);
  std::string out, err;
  EXPECT_EQ(check(&out, &err), 0);
  EXPECT_EQ(without_map_base(out),
            "==date:2023, 10, 26==\nversion = 45.8.3.2\n\n$$$$$$ product=" + kPlainId +
                " \n\n====ai_upfw_val=64======\n====update=chipinfo=" + kPlainId +
                "======\ninit=====map_base=<addr>\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(cam_->sim().mdio_control_writes(), (std::vector<uint32_t>{0, 0x302}));
  EXPECT_EQ(msg(), "");
}

// The probe runs whenever the gates are reached, however new the image.
TEST_F(PreCheck, PhyProbedForEveryImage) {
  Facts s;
  s.version = ver(99, 0, 99);
  make(s);
  std::string out, err;
  EXPECT_EQ(check(&out, &err), 0);
  EXPECT_EQ(cam_->sim().mdio_control_writes(), (std::vector<uint32_t>{0, 0x302}));
}

// An update refused by the pre-flight changes no flash and logs its code.
TEST_F(PreCheck, RefusedUpdateWritesNothing) {
  Facts s;
  s.version = ver(8, 0, 1);
  s.chipinfo = kWiper;
  make(s);
  const RunResult r = run({"-u", "-l"});
  EXPECT_EQ(r.status, 240);
  EXPECT_EQ(r.err, kGate10 + kNoEntry + kGate10);
  EXPECT_EQ(log(), log_bytes("-16\n", kGate10));
  // Only the identity store touched flash: the environment copies.
  for (const std::string& line : cam_->flash_log()) {
    EXPECT_TRUE(line.rfind("erase /dev/mtd1 ", 0) == 0 || line.rfind("write /dev/mtd1 ", 0) == 0 ||
                line.rfind("erase /dev/mtd2 ", 0) == 0 || line.rfind("write /dev/mtd2 ", 0) == 0)
        << line;
  }
  EXPECT_EQ(r.out.find("List upfw"), std::string::npos);
}

}  // namespace
}  // namespace upd::test

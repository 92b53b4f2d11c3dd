// Power cuts at every flash operation of an update run, a slot switch and
// each variable setter: after every cut the camera boots again (the boot
// loader's view of the environment) into a slot that is whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "commands/setters.h"
#include "commands/switch_system.h"
#include "common/crc32.h"
#include "support/capture.h"
#include "support/update_run_fixture.h"
#include "robustness/boot_check.h"

namespace upd::test {
namespace {

// The installed firmware of both slots, the bootloader and the AI
// partition: whole contents of the sizes their records give.
struct Installed {
  const char* part;
  int seed;
  uint32_t version;
  uint32_t size;
};
constexpr Installed kInstalled[] = {
    {"uboot", 11, kInstalledBootloader, 131072}, {"ker1", 12, kInstalledFirmware, 6144},
    {"ker2", 13, kInstalledFirmware, 6144},      {"fs1", 14, kInstalledFirmware, 10240},
    {"fs2", 15, kInstalledFirmware, 10240},      {"ai", 16, kInstalledFirmware, 4096},
};

// A camera ready to update whose partitions hold whole installed firmware,
// with the image of update_image_spec in place.
class CutCamera : public UpdateCamera {
 public:
  explicit CutCamera(const CameraSpec& config) : UpdateCamera(config) {
    for (const Installed& i : kInstalled) {
      const std::vector<uint8_t> data = component_data(i.seed, i.size);
      put_device_bytes(i.part, 0, std::string(data.begin(), data.end()));
      known_[i.part].push_back({i.version, i.size, crc32(0, data.data(), data.size())});
    }
    put_image(update_image_spec());
    const img_header h = header();
    for (const auto& [index, parts] :
         {std::pair{UPFW_KER, std::pair{"ker1", "ker2"}}, {UPFW_FS, {"fs1", "fs2"}}}) {
      const img_entry& e = h.entries[index];
      known_[parts.first].push_back({e.version, e.size, e.crc32});
      known_[parts.second].push_back({e.version, e.size, e.crc32});
    }
  }
  const KnownContents& known() const { return known_; }
  uint32_t installed_crc(const char* part) const { return known_.at(part).front().crc; }

 private:
  KnownContents known_;
};

// After a cut the power comes back and the program starts again: the
// faults are gone and the environment is loaded afresh from flash.
void power_back(CutCamera& cam) {
  cam.set_faults("");
  capture_output([&] {
    hs_env_release(cam.env());
    hs_env_load(cam.env());
  });
}

// The refusal of -S for a slot an update left incomplete.
std::string incomplete_refusal(int slot) {
  const std::string d = std::to_string(slot);
  return "Error: slot " + d + " (ker" + d + "/fs" + d +
         ") is incomplete: an update stopped while writing it and must install it first; "
         "nothing changed\n";
}

// -S to `slot` is refused with its line; no flash operation, no reboot.
void expect_switch_refused(CutCamera& cam, int slot) {
  power_back(cam);
  const std::vector<std::string> before = all_devices(cam);
  cam.clear_logs();
  int rc = 0;
  const Captured c =
      capture_output([&] { rc = switch_system(cam.env(), static_cast<unsigned>(slot)); });
  EXPECT_NE(rc, 0);
  EXPECT_EQ(c.err, incomplete_refusal(slot));
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(cam.flash_log(), std::vector<std::string>{});
  EXPECT_TRUE(all_devices(cam) == before);
  for (const std::string& command : cam.command_log()) {
    EXPECT_EQ(command.find("reboot"), std::string::npos) << command;
  }
}

// Runs `act` quietly (its output is not looked at here) and returns its result.
int quietly(const std::function<int()>& act) {
  int rc = 0;
  capture_output([&] { rc = act(); });
  return rc;
}

struct CutReport {
  uint64_t flash_ops = 0;   // flash operations of the uninterrupted run
  uint64_t points = 0;      // cut points tried (after 0 .. flash_ops - 1 operations)
  uint64_t unbootable = 0;  // cut points after which the camera would not boot
};

// Checks one camera after the action ran, cut after `k` of `total` flash
// operations (k == total: not cut) and with the action's result `rc`.
using AfterCut = std::function<void(CutCamera& cam, const BootVerdict& boot, int rc, uint64_t k,
                                    uint64_t total)>;

// Runs the action once uncut to count its flash operations, then once for
// every cut point on a fresh camera, and boots the camera after each.
CutReport cut_everywhere(const std::string& scenario, const CameraSpec& config,
                         const std::function<int(CutCamera&)>& act, const AfterCut& after) {
  CutReport report;
  {
    CutCamera cam(config);
    cam.set_faults("");
    const int rc = quietly([&] { return act(cam); });
    report.flash_ops = cam.sim().flash_ops();
    const BootVerdict boot = boot_camera(cam, cam.known());
    EXPECT_TRUE(boot.bootable) << scenario << " uncut: " << boot.why;
    after(cam, boot, rc, report.flash_ops, report.flash_ops);
  }
  EXPECT_GT(report.flash_ops, 0u) << scenario;
  for (uint64_t k = 0; k < report.flash_ops; ++k) {
    SCOPED_TRACE(scenario + ": power cut after flash operation " + std::to_string(k) + " of " +
                 std::to_string(report.flash_ops));
    CutCamera cam(config);
    cam.set_faults("power_cut after=" + std::to_string(k) + "\n");
    const int rc = quietly([&] { return act(cam); });
    const BootVerdict boot = boot_camera(cam, cam.known());
    ++report.points;
    if (!boot.bootable) ++report.unbootable;
    EXPECT_TRUE(boot.bootable) << boot.why;
    after(cam, boot, rc, k, report.flash_ops);
  }
  std::printf("power cuts: %s: %llu flash operations, %llu cut points, %llu unbootable\n",
              scenario.c_str(), static_cast<unsigned long long>(report.flash_ops),
              static_cast<unsigned long long>(report.points),
              static_cast<unsigned long long>(report.unbootable));
  ::testing::Test::RecordProperty(scenario + "_cut_points", static_cast<int>(report.points));
  ::testing::Test::RecordProperty(scenario + "_unbootable", static_cast<int>(report.unbootable));
  return report;
}

// The flash operations of an uncut run that touch the bootloader partition:
// a cut after k operations falls inside the window when the partition's
// first operation is done and its last is not.
struct BootloaderWindow {
  uint64_t first = 0;  // 1-based index of its first operation (0: none)
  uint64_t last = 0;   // 1-based index of its last operation
  bool holds(uint64_t k) const { return first != 0 && k >= first && k < last; }
};

BootloaderWindow bootloader_window(CutCamera& cam) {
  BootloaderWindow w;
  const std::vector<std::string> ops = cam.flash_log();
  EXPECT_EQ(ops.size(), cam.sim().flash_ops());
  const std::string device = " " + cam.device("uboot") + " ";
  for (uint64_t i = 0; i < ops.size(); ++i) {
    if (ops[i].find(device) == std::string::npos) continue;
    if (w.first == 0) w.first = i + 1;
    w.last = i + 1;
  }
  return w;
}

struct UpdateCase {
  const char* name;
  int slot;
  bool nor_env;
  bool same_bootloader;  // the bootloader partition already holds the image's bootloader
  bool streamed = false;  // the image comes from standard input (the file is not read)
};

class PowerCutUpdate : public ::testing::TestWithParam<UpdateCase> {};

// An update cut anywhere: the camera boots a whole slot, the running slot is
// untouched, and a run that reports success has switched the slot (a cut in
// the final commit may leave the new slot chosen while the run reports a
// failure). Uncut, the run succeeds and the new slot boots.
TEST_P(PowerCutUpdate, EveryCutBoots) {
  const UpdateCase& c = GetParam();
  CameraSpec config = update_camera_spec(c.slot);
  if (c.nor_env) config.use_nor_env();
  const int other = 3 - c.slot;
  const std::string running_ker = "ker" + std::to_string(c.slot);
  const std::string running_fs = "fs" + std::to_string(c.slot);
  uint64_t torn_bootloader = 0;
  BootloaderWindow window;
  uint64_t inside = 0, outside = 0;
  uint64_t torn_slot = 0;
  uint64_t marked = 0;
  const CutReport report = cut_everywhere(
      c.name, config,
      [&](CutCamera& cam) {
        if (c.same_bootloader) cam.put_device_bytes("uboot", 0, cam.component(UPFW_BLD));
        if (!c.streamed) return UPFW_run_update(cam.run(), kImagePath);
        cam.sim().feed_input({{0, std::string(cam.image().begin(), cam.image().end()), 0}});
        cam.run().image.open_stream(60 * 1000000ull);
        const int rc = UPFW_run_update(cam.run(), "-");
        cam.run().image.close();
        return rc;
      },
      [&](CutCamera& cam, const BootVerdict& boot, int rc, uint64_t k, uint64_t total) {
        EXPECT_EQ(partition_crc(cam, running_ker, 6144), cam.installed_crc(running_ker.c_str()));
        EXPECT_EQ(partition_crc(cam, running_fs, 10240), cam.installed_crc(running_fs.c_str()));
        // Success is reported only when the new slot boots (always uncut).
        if (k == total) {
          EXPECT_EQ(rc, 0);
        }
        if (rc == 0) {
          EXPECT_EQ(boot.slot, other);
        }
        // The bootloader has no second copy: a cut while it is rewritten
        // leaves it torn. Counted, not a slot failure.
        const img_entry bld = cam.header().entries[UPFW_BLD];
        const bool whole_bootloader = partition_crc(cam, "uboot", bld.size) == bld.crc32 ||
                                      partition_crc(cam, "uboot", 131072) ==
                                          cam.installed_crc("uboot");
        if (!whole_bootloader) ++torn_bootloader;
        if (k == total) {
          window = bootloader_window(cam);
          return;
        }
        // Outside the bootloader's own erase-and-write window a cut leaves
        // a whole bootloader (the old or the checked one) and a camera
        // that boots.
        if (window.holds(k)) {
          ++inside;
        } else {
          ++outside;
          EXPECT_TRUE(whole_bootloader) << "torn bootloader outside its window";
          EXPECT_TRUE(boot.bootable) << boot.why;
        }
        // Until the switch, the slot being installed is whole or marked
        // incomplete, and -S to a marked slot is refused.
        if (boot.slot != c.slot) return;
        std::string why;
        if (!slot_whole(cam, boot.entries, other, cam.known(), &why)) {
          ++torn_slot;
          EXPECT_TRUE(boot.marked_incomplete(other)) << why;
        }
        if (boot.marked_incomplete(other)) {
          ++marked;
          expect_switch_refused(cam, other);
        }
      });
  EXPECT_EQ(report.unbootable, 0u);
  EXPECT_GT(torn_slot, 0u);
  EXPECT_GE(marked, torn_slot);
  std::printf("power cuts: %s: %llu cut points leave the new slot torn, %llu leave it marked\n",
              c.name, static_cast<unsigned long long>(torn_slot),
              static_cast<unsigned long long>(marked));
  // An unchanged bootloader is not erased: no cut point can tear it. A
  // changed one is torn by every cut between its erase and its last page.
  if (c.same_bootloader) {
    EXPECT_EQ(torn_bootloader, 0u);
  } else {
    EXPECT_GT(torn_bootloader, 0u);
  }
  EXPECT_EQ(inside + outside, report.points);
  // Torn exactly by the cuts inside the window.
  EXPECT_EQ(torn_bootloader, inside);
  if (c.same_bootloader) {
    EXPECT_EQ(inside, 0u);
  } else {
    EXPECT_GT(inside, 0u);
  }
  std::printf("power cuts: %s: %llu cut points inside the bootloader's erase-and-write window, "
              "%llu outside\n",
              c.name, static_cast<unsigned long long>(inside),
              static_cast<unsigned long long>(outside));
  ::testing::Test::RecordProperty(std::string(c.name) + "_cuts_in_bootloader_window",
                                  static_cast<int>(inside));
  std::printf("power cuts: %s: bootloader %s, %llu of %llu cut points leave it torn\n", c.name,
              c.same_bootloader ? "unchanged" : "changed",
              static_cast<unsigned long long>(torn_bootloader),
              static_cast<unsigned long long>(report.points));
  ::testing::Test::RecordProperty(std::string(c.name) + "_torn_bootloader",
                                  static_cast<int>(torn_bootloader));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PowerCutUpdate,
                         ::testing::Values(UpdateCase{"from_slot1", 1, false, false},
                                           UpdateCase{"from_slot2", 2, false, false},
                                           UpdateCase{"from_slot1_nor_env", 1, true, false},
                                           UpdateCase{"same_bootloader", 1, false, true},
                                           UpdateCase{"same_bootloader_nor_env", 1, true,
                                                      true},
                                           UpdateCase{"streamed_from_slot1", 1, false, false,
                                                      true},
                                           UpdateCase{"streamed_from_slot2", 2, false, false,
                                                      true},
                                           UpdateCase{"streamed_same_bootloader", 1, false,
                                                      true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The slot switch cut anywhere boots either slot whole, both boot strings
// agreeing; when it reports success, the chosen slot boots.
TEST(PowerCutSwitch, EveryCutBoots) {
  for (const bool nor : {false, true}) {
    CameraSpec config = update_camera_spec(1);
    if (nor) config.use_nor_env();
    const CutReport report = cut_everywhere(
        nor ? "switch_to_slot2_nor_env" : "switch_to_slot2", config,
        [](CutCamera& cam) { return switch_system(cam.env(), 2); },
        [](CutCamera&, const BootVerdict& boot, int rc, uint64_t k, uint64_t total) {
          if (k == total) {
            EXPECT_EQ(rc, 0);
          }
          if (rc == 0) {
            EXPECT_EQ(boot.slot, 2);
          }
        });
    EXPECT_EQ(report.unbootable, 0u);
  }
}

struct SetterCase {
  const char* var;
  const char* value;
  std::function<int(BootEnv&)> set;
};

// Every setter cut anywhere: the camera boots, and the variable holds its
// old or its new value, nothing else.
TEST(PowerCutSetters, EveryCutBoots) {
  const std::string bootargs = bootargs_for_slot(1) + " quiet";
  const std::string bootcmd = std::string(kBootcmdKer1) + "; reset";
  const std::vector<SetterCase> setters = {
      {"sn", "SN0001", [](BootEnv& env) { return set_sn(env, "SN0001"); }},
      {"bootargs", bootargs.c_str(),
       [&](BootEnv& env) { return set_bootargs(env, bootargs.c_str()); }},
      {"bootcmd", bootcmd.c_str(), [&](BootEnv& env) { return set_bootcmd(env, bootcmd.c_str()); }},
      {"bootdelay", "3", [](BootEnv& env) { return set_bootdelay(env, 3); }},
      {"bootfile", "uImage", [](BootEnv& env) { return set_pri_file(env, "uImage"); }},
      {"serverip", "192.168.1.2", [](BootEnv& env) { return set_serverip(env, "192.168.1.2"); }},
      {"ethaddr", "00:11:22:33:44:55",
       [](BootEnv& env) { return set_eth0_mac(env, "00:11:22:33:44:55"); }},
      {"ipaddr", "192.168.1.10", [](BootEnv& env) { return set_eth0_ip(env, "192.168.1.10"); }},
      {"netmask", "255.255.255.0",
       [](BootEnv& env) { return set_eth0_mask(env, "255.255.255.0"); }},
      {"gateway", "192.168.1.1", [](BootEnv& env) { return set_eth0_gw(env, "192.168.1.1"); }},
      {"wifimac", "00:11:22:33:44:66",
       [](BootEnv& env) { return set_wifi0_mac(env, "00:11:22:33:44:66"); }},
      {"wifiip", "192.168.2.10", [](BootEnv& env) { return set_wifi0_ip(env, "192.168.2.10"); }},
      {"wifinm", "255.255.0.0", [](BootEnv& env) { return set_wifi0_mask(env, "255.255.0.0"); }},
      {"wifigw", "192.168.2.1", [](BootEnv& env) { return set_wifi0_gw(env, "192.168.2.1"); }},
  };
  uint64_t points = 0;
  for (const SetterCase& s : setters) {
    std::string old_value;
    const CutReport report = cut_everywhere(
        std::string("setter_") + s.var, update_camera_spec(1),
        [&](CutCamera& cam) {
          const char* before = hs_getenv(cam.env(), s.var);
          old_value = before != nullptr ? before : "<unset>";
          return s.set(cam.env());
        },
        [&](CutCamera&, const BootVerdict& boot, int rc, uint64_t k, uint64_t total) {
          const std::string now = boot.get(s.var);
          if (k == total) {
            EXPECT_EQ(rc, 0);
          }
          if (rc == 0) {
            EXPECT_EQ(now, s.value);
          }
          EXPECT_TRUE(now == s.value || now == old_value) << s.var << "=" << now;
        });
    EXPECT_EQ(report.unbootable, 0u);
    points += report.points;
  }
  std::printf("power cuts: all setters: %llu cut points\n",
              static_cast<unsigned long long>(points));
}

}  // namespace
}  // namespace upd::test

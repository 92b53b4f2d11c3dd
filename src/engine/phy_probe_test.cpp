// The Ethernet PHY probe on the virtual camera's MDIO controller. Sleeps
// are counted, not slept, so the worst cases run at once.
#include "engine/phy_probe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/preflight_fixture.h"

namespace upd::test {
namespace {

const std::string kMapLine = "init=====map_base=<addr>\n";
// One ready-wait that times out: 999 polls, each followed by 100 us.
constexpr uint64_t kWaitTimeoutUs = 999 * 100;

struct Case {
  const char* what;
  std::string mem;     // ROOT/dev/mem; "<none>": no file
  std::string faults;  // ROOT/sim/faults
  int32_t result;
  std::string out;
  uint64_t slept_us;
  std::vector<uint32_t> commands;  // written to the control register
};

TEST(PhyProbe, Outcomes) {
  const std::vector<uint32_t> kRead = {0, 0x302};
  const Case cases[] = {
      {"JL1101-N032C", "phy_id=0x937c\n", "", 0x937C, kMapLine, 0, kRead},
      {"whole word returned", "phy_id=0x0001937c\n", "", 0x1937C, kMapLine, 0, kRead},
      {"other PHY", "phy_id=0x1c\n", "", 0x1C, kMapLine, 0, kRead},
      {"finishes at the last poll of the first wait", "phy_id=0x937c\nfinish_after=998\n", "",
       0x937C, kMapLine, 998 * 100, kRead},
      {"finishes in the second wait", "phy_id=0x937c\nfinish_after=999\n", "", 0x937C, kMapLine,
       kWaitTimeoutUs + 5000, kRead},
      {"not ready", "phy_id=0x937c\nready=0\n", "", 0,
       kMapLine + "\n ======== mdio not ready, use new phy 8211 ===== \n", kWaitTimeoutUs, {}},
      {"read never finishes", "phy_id=0x937c\nfinish_after=never\n", "", 0,
       kMapLine + "get_net_phy_id failure\n", 100 * (kWaitTimeoutUs + 5000), kRead},
      {"no /dev/mem", "<none>", "", -1, "Faile to open /dev/mem .\n", 0, {}},
      {"mapping refused", "phy_id=0x937c\n", "mem_map /dev/mem\n", -1,
       "mmap phyaddr 0x10011000 failed !\n", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CameraSpec config = preflight_camera_spec();
    config.mem = c.mem == "<none>" ? "" : c.mem;
    SimCamera cam(config);
    if (!c.faults.empty()) cam.set_faults(c.faults);
    for (int probe = 0; probe < 2; ++probe) {  // nothing stays mapped or open
      const uint64_t slept = cam.sim().slept_us();
      int32_t r = 0;
      const std::string out = stdout_of([&] { r = get_net_phy_id(platform(), 3, 2); });
      EXPECT_EQ(r, c.result);
      EXPECT_EQ(without_map_base(out), c.out);
      EXPECT_EQ(cam.sim().slept_us() - slept, c.slept_us);
    }
    std::vector<uint32_t> twice = c.commands;
    twice.insert(twice.end(), c.commands.begin(), c.commands.end());
    EXPECT_EQ(cam.sim().mdio_control_writes(), twice);
  }
}

// The command word carries the PHY address and register number.
TEST(PhyProbe, CommandWord) {
  CameraSpec config = preflight_camera_spec();
  SimCamera cam(config);
  stdout_of([] { get_net_phy_id(platform(), 0x1F, 0x03); });
  EXPECT_EQ(cam.sim().mdio_control_writes(), (std::vector<uint32_t>{0, 0x1F03}));
}

}  // namespace
}  // namespace upd::test

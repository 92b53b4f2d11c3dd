#include "engine/phy_probe.h"

#include <cstdio>

#include "platform/platform.h"

namespace upd {
namespace {

constexpr int kReadyPolls = 1000;
constexpr uint64_t kPollSleepUs = 100;
constexpr int kFinishWaits = 100;
constexpr uint64_t kFinishSleepUs = 5000;

// One mapping at a time, only while a probe runs.
int g_mem_fd = -1;
void* g_map_base = nullptr;

}  // namespace

static int mdio_map() {
  g_mem_fd = platform().open("/dev/mem", O_RDWR | O_SYNC);
  if (g_mem_fd < 0) {
    std::printf("Faile to open /dev/mem .\n");
    g_mem_fd = -1;
    return -1;
  }
  g_map_base = platform().map_phys_page(g_mem_fd, kMdioPhysBase);
  if (g_map_base == nullptr) {
    std::printf("mmap phyaddr %#x failed !\n", static_cast<unsigned>(kMdioPhysBase));
    platform().close(g_mem_fd);
    g_mem_fd = -1;
    return -1;
  }
  std::printf("init=====map_base=%p\n", g_map_base);
  return 0;
}

static void mdio_unmap() {
  if (g_map_base != nullptr) platform().unmap_phys_page(g_map_base);
  if (g_mem_fd > 0) platform().close(g_mem_fd);
  g_map_base = nullptr;
  g_mem_fd = -1;
}

static int mdio_wait_ready() {
  int count = kReadyPolls;
  for (;;) {
    if (--count == 0) return 0;
    if (platform().read32(g_map_base, kMdioControl) & kMdioReady) return count;
    platform().sleep_us(kPollSleepUs);
  }
}

int32_t get_net_phy_id(uint8_t phy, uint8_t reg) {
  if (mdio_map() != 0) return -1;
  if (mdio_wait_ready() == 0) {
    std::printf("\n ======== mdio not ready, use new phy 8211 ===== \n");
    mdio_unmap();
    return 0;
  }
  platform().write32(g_map_base, kMdioControl, 0);
  platform().write32(g_map_base, kMdioControl, static_cast<uint32_t>(phy) << 8 | reg);
  bool finished = false;
  for (int i = 0; i < kFinishWaits && !finished; ++i) {
    finished = mdio_wait_ready() != 0;
    if (!finished) platform().sleep_us(kFinishSleepUs);
  }
  if (!finished) {
    std::printf("get_net_phy_id failure\n");
    mdio_unmap();
    return 0;
  }
  const uint32_t value = platform().read32(g_map_base, kMdioReadData);
  mdio_unmap();
  return static_cast<int32_t>(value);
}

}  // namespace upd

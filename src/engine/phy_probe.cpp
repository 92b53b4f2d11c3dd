/*
 * Reads one PHY register through the MDIO controller, whose page is mapped from /dev/mem.
 * get_net_phy_id waits until the controller is ready, writes the command, polls until the read
 * finishes, and returns the read-data word. The mapping belongs to a local MdioPage, whose
 * destructor unmaps the page and closes the device on every return path.
 */
#include "engine/phy_probe.h"

#include <cstdio>

#include "platform/platform.h"

namespace upd {
namespace {

constexpr int kReadyPolls = 1000;
constexpr uint64_t kPollSleepUs = 100;
constexpr int kFinishWaits = 100;
constexpr uint64_t kFinishSleepUs = 5000;

// The MDIO controller's page, mapped from physical memory for one probe
// and unmapped when the probe ends.
class MdioPage {
 public:
  explicit MdioPage(Platform& platform) : p_(platform) {}
  MdioPage(const MdioPage&) = delete;
  MdioPage& operator=(const MdioPage&) = delete;
  ~MdioPage() { unmap(); }

  // 0 when mapped; -1 after the failing step's line.
  int map() {
    mem_fd_ = p_.open("/dev/mem", O_RDWR | O_SYNC);
    if (mem_fd_ < 0) {
      std::printf("Faile to open /dev/mem .\n");
      mem_fd_ = -1;
      return -1;
    }
    base_ = p_.map_phys_page(mem_fd_, kMdioPhysBase);
    if (base_ == nullptr) {
      std::printf("mmap phyaddr %#x failed !\n", static_cast<unsigned>(kMdioPhysBase));
      p_.close(mem_fd_);
      mem_fd_ = -1;
      return -1;
    }
    std::printf("init=====map_base=%p\n", base_);
    return 0;
  }

  void unmap() {
    if (base_ != nullptr) p_.unmap_phys_page(base_);
    if (mem_fd_ > 0) p_.close(mem_fd_);
    base_ = nullptr;
    mem_fd_ = -1;
  }

  uint32_t read(uint32_t reg) const { return p_.read32(base_, reg); }
  void write(uint32_t reg, uint32_t value) const { p_.write32(base_, reg, value); }

  // The polls left when the controller reported ready, 0 when it never did.
  int wait_ready() const {
    int count = kReadyPolls;
    for (;;) {
      if (--count == 0) return 0;
      if (read(kMdioControl) & kMdioReady) return count;
      p_.sleep_us(kPollSleepUs);
    }
  }

 private:
  Platform& p_;
  int mem_fd_ = -1;
  void* base_ = nullptr;
};

}  // namespace

int32_t get_net_phy_id(Platform& platform, uint8_t phy, uint8_t reg) {
  MdioPage mdio(platform);
  if (mdio.map() != 0) return -1;
  if (mdio.wait_ready() == 0) {
    std::printf("\n ======== mdio not ready, use new phy 8211 ===== \n");
    return 0;
  }
  // The control register is cleared first; then (phy << 8) | reg starts the read, so PHY 3,
  // register 2 gives 0x302.
  mdio.write(kMdioControl, 0);
  mdio.write(kMdioControl, static_cast<uint32_t>(phy) << 8 | reg);
  bool finished = false;
  // Up to 100 full ready-waits, with a 5000 us sleep after each failing one, the last one
  // included.
  for (int i = 0; i < kFinishWaits && !finished; ++i) {
    finished = mdio.wait_ready() != 0;
    if (!finished) platform.sleep_us(kFinishSleepUs);
  }
  if (!finished) {
    std::printf("get_net_phy_id failure\n");
    return 0;
  }
  // The whole 32-bit word is returned, not only its low half.
  return static_cast<int32_t>(mdio.read(kMdioReadData));
}

}  // namespace upd

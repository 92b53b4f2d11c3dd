// Ethernet PHY probe: one PHY register read over the SoC's MDIO controller,
// whose registers are mapped from physical memory.
//
// MDIO controller registers, in the page at physical 0x10011000:
//   0x100  read/write control: writing (phy << 8) | reg starts a read;
//          bit 15 reads 1 when the controller is ready
//   0x104  read data: the register value after a finished read (low half)
#pragma once

#include <cstdint>

namespace upd {

class Platform;

constexpr uint64_t kMdioPhysBase = 0x10011000;
constexpr uint32_t kMdioControl = 0x100;
constexpr uint32_t kMdioReadData = 0x104;
constexpr uint32_t kMdioReady = 1u << 15;
constexpr int32_t kPhyIdJl1101 = 0x937C;  // JL1101-N032C, PHY identifier 1

// -1 when the registers cannot be mapped; 0 when the controller is not
// ready or the read does not finish; otherwise the whole read-data word.
int32_t get_net_phy_id(Platform& platform, uint8_t phy, uint8_t reg);

}  // namespace upd

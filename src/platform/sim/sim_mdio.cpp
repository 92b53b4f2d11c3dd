// The virtual camera: physical memory, the page of the MDIO controller.
#include "platform/sim/sim_platform.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/sim/sim_files.h"
#include "platform/sim/sim_state.h"

namespace upd {

namespace {

// Only this physical page can be mapped; the control and data registers sit at these offsets in
// it, and bit 15 of control is the ready flag.
constexpr uint64_t kMdioPage = 0x10011000;
constexpr uint32_t kMdioControl = 0x100;
constexpr uint32_t kMdioData = 0x104;
constexpr uint32_t kMdioReady = 1u << 15;

}  // namespace

// A matching "mem_map" fault rule is checked first, then the handle must be the memory device and
// phys must equal kMdioPage. The controller model is parsed from the handle's backing file, and
// the page buffer's address is returned and also keys the mapping in s_->maps.
void* SimPlatform::map_phys_page(int fd, uint64_t phys) {
  Handle* h = handle(fd);
  if (h == nullptr) return nullptr;
  if (FaultRule* r = match_fault(s_->faults, "mem_map", h->path)) {
    fail(r, EINVAL);
    return nullptr;
  }
  if (h->kind != Handle::kMem) {
    errno = ENODEV;
    return nullptr;
  }
  if (phys != kMdioPage) {
    errno = EINVAL;
    return nullptr;
  }
  Mapping m;
  std::string text;
  read_whole(host_path(h->path.c_str()), &text);
  if (!parse_mdio_model(text, &m.model)) {
    errno = EINVAL;
    return nullptr;
  }
  void* base = m.page.data();
  s_->maps[base] = std::move(m);
  return base;
}

int SimPlatform::unmap_phys_page(void* base) {
  if (s_->maps.erase(base) == 0) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

uint32_t SimPlatform::read32(void* base, uint32_t offset) {
  auto it = s_->maps.find(base);
  // An unknown base, an unaligned offset or one past the page reads as 0.
  if (it == s_->maps.end() || offset % 4 != 0 || offset >= kPageSize) return 0;
  Mapping& m = it->second;
  // Ready is synthesized rather than stored. A model that is not ready never shows it, it shows
  // before any command, and after a command it stays clear until more than finish_after polls have
  // passed. With finish_after 2, the third poll sees it set. A negative finish_after never
  // finishes.
  if (offset == kMdioControl) {
    uint32_t v = m.page[offset / 4] & ~kMdioReady;
    if (!m.model.ready) return v;
    if (!m.commanded) return v | kMdioReady;
    if (!m.finished && m.model.finish_after >= 0 &&
        ++m.polls > static_cast<uint64_t>(m.model.finish_after)) {
      m.finished = true;
    }
    return m.finished ? v | kMdioReady : v;
  }
  // The data register yields the PHY id only once the current command has finished.
  if (offset == kMdioData) return m.finished ? m.model.phy_id : 0;
  return m.page[offset / 4];
}

void SimPlatform::write32(void* base, uint32_t offset, uint32_t value) {
  auto it = s_->maps.find(base);
  if (it == s_->maps.end() || offset % 4 != 0 || offset >= kPageSize) return;
  Mapping& m = it->second;
  // Every in-page write is stored, so reads of plain offsets return the last value written there.
  m.page[offset / 4] = value;
  if (offset == kMdioControl) {
    // Every write starts a new read of the addressed PHY register.
    m.commanded = true;
    m.finished = false;
    m.polls = 0;
    s_->mdio_writes.push_back(value);
    char line[48];
    std::snprintf(line, sizeof line, "write 0x100 0x%08x", value);
    append_log("mdio.log", line);
  }
}

}  // namespace upd

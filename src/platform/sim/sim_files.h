// Host-side helpers of the virtual camera: paths, whole files, the .info
// files of MTD devices and the MDIO model file.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "platform/platform.h"

namespace upd {

// An absolute camera path with "." and ".." resolved lexically, never
// above "/": "/a/../../b" is "/b".
std::string normalize_camera_path(const std::string& path);

// Whole-file helpers; false with errno on failure.
bool read_whole(const std::string& host_path, std::string* text);
bool write_whole(const std::string& host_path, const std::string& text);
bool append_line(const std::string& host_path, const std::string& line);

// An MTD device's geometry: the file's length and its .info file.
struct MtdGeometry {
  MtdInfo info;
  std::set<uint32_t> bad;  // erase block indices
};
// Loads the geometry of the device file `host_path` (and host_path.info).
// false when the file is missing or the .info file is not understood.
bool load_mtd_geometry(const std::string& host_path, MtdGeometry* geo);
// Sets blocks [first, last) of the open device file to 0xFF. A bad block
// is skipped when `skip_bad`, otherwise it stops the erase with EIO.
bool erase_blocks(int host_fd, const MtdGeometry& geo, uint64_t first, uint64_t last,
                  bool skip_bad);

// The MDIO controller behind ROOT/dev/mem.
struct MdioModel {
  uint32_t phy_id = 0;       // read-data register after a finished read
  bool ready = true;         // bit 15 of the control register before a command
  int64_t finish_after = 0;  // polls after a command before it finishes; -1: never
};
bool parse_mdio_model(const std::string& text, MdioModel* model);

}  // namespace upd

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

// Parses "key=value" lines (blank lines and '#' comments skipped), calling
// `on_pair` for each; false as soon as `on_pair` refuses a pair or a line
// has no '='.
template <typename F>
bool parse_key_values(const std::string& text, F on_pair);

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

// ---- template implementation ----
template <typename F>
bool parse_key_values(const std::string& text, F on_pair) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.pop_back();
    }
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    line = line.substr(first);
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    if (!on_pair(line.substr(0, eq), line.substr(eq + 1))) return false;
  }
  return true;
}

}  // namespace upd

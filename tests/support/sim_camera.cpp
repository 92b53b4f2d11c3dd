#include "support/sim_camera.h"

#include <sstream>
#include <stdexcept>

namespace upd::test {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string built(const std::string& root, const CameraSpec& config) {
  std::string error;
  if (build_camera(root, config, &error) != 0) throw std::runtime_error("mkcamera: " + error);
  return root;
}

}  // namespace

CameraSpec small_camera_spec(uint32_t erasesize, uint32_t blocks) {
  CameraSpec config;
  for (auto& p : config.parts) {
    p.size = erasesize * blocks;
    p.erasesize = erasesize;
  }
  return config;
}

SimCamera::SimCamera(const CameraSpec& config)
    : config_(config), sim_(built(dir_.path(), config)), previous_(set_platform(&sim_)) {}

SimCamera::~SimCamera() { set_platform(previous_); }

std::string SimCamera::path(const std::string& camera_path) const {
  return sim_.host_path(camera_path.c_str());
}

std::string SimCamera::device(const std::string& part_name) const {
  for (size_t i = 0; i < config_.parts.size(); ++i) {
    if (config_.parts[i].name == part_name) return "/dev/mtd" + std::to_string(i);
  }
  throw std::runtime_error("no partition " + part_name);
}

std::string SimCamera::device_bytes(const std::string& part_name, uint64_t offset,
                                    uint64_t length) const {
  const std::string all = read_file(path(device(part_name)));
  if (offset >= all.size()) return "";
  return all.substr(offset, length);
}

void SimCamera::put_device_bytes(const std::string& part_name, uint64_t offset,
                                 const std::string& bytes) {
  std::string error;
  if (write_partition_bytes(root(), config_, part_name, offset, bytes, &error) != 0) {
    throw std::runtime_error(error);
  }
}

std::string SimCamera::read(const std::string& camera_path) const {
  return read_file(path(camera_path));
}

void SimCamera::write(const std::string& camera_path, const std::string& content) const {
  write_file(path(camera_path), content);
}

std::vector<std::string> SimCamera::command_log() const {
  return lines_of(read_file(path("/sim/commands.log")));
}

std::vector<std::string> SimCamera::flash_log() const {
  return lines_of(read_file(path("/sim/flash_ops.log")));
}

void SimCamera::clear_logs() const {
  write_file(path("/sim/commands.log"), "");
  write_file(path("/sim/flash_ops.log"), "");
}

void SimCamera::set_faults(const std::string& rules) {
  write_file(path("/sim/faults"), rules);
  sim_.reload_faults();
}

}  // namespace upd::test

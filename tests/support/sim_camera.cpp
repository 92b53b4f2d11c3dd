/*
 * Implements the virtual cameras. A BareCamera runs its layout callback on the temporary root
 * before the simulated platform is built on that root, installs that platform, and restores the
 * previous platform at destruction. Camera paths map to host paths under the root, and the
 * simulator's logs are read back as lines. SimCamera builds the whole camera inside that callback
 * and names each partition's device by its position in the spec.
 */
#include "support/sim_camera.h"

#include <sstream>
#include <stdexcept>

namespace upd::test {
namespace {

// getline splits on '\n', so a final line end adds no empty last line, and empty text gives no
// lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The root after `lay_out` made its files.
std::string laid_out(const std::string& root,
                     const std::function<void(const std::string&)>& lay_out) {
  // Runs inside the member initializer list, so the layout exists before sim_ is constructed on
  // the root; dir_ comes before sim_ in declaration order, so the root path is ready.
  lay_out(root);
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

BareCamera::BareCamera() : BareCamera([](const std::string&) {}) {}

// previous_ follows sim_ in declaration order, so set_platform gets a fully built simulator and
// hands back the platform to restore.
BareCamera::BareCamera(const std::function<void(const std::string& root)>& lay_out)
    : sim_(laid_out(dir_.path(), lay_out)), previous_(set_platform(&sim_)) {}

BareCamera::~BareCamera() { set_platform(previous_); }

std::string BareCamera::path(const std::string& camera_path) const {
  return sim_.host_path(camera_path.c_str());
}

std::string BareCamera::read(const std::string& camera_path) const {
  return read_file(path(camera_path));
}

void BareCamera::write(const std::string& camera_path, const std::string& content) const {
  write_file(path(camera_path), content);
}

std::vector<std::string> BareCamera::command_log() const {
  return lines_of(read_file(path("/sim/commands.log")));
}

std::vector<std::string> BareCamera::flash_log() const {
  return lines_of(read_file(path("/sim/flash_ops.log")));
}

void BareCamera::clear_logs() const {
  // Truncates the logs to empty files instead of removing them.
  write_file(path("/sim/commands.log"), "");
  write_file(path("/sim/flash_ops.log"), "");
}

void BareCamera::set_faults(const std::string& rules) {
  write_file(path("/sim/faults"), rules);
  // The platform reads the fault rules only when told to, so the reload must come after the write.
  sim_.reload_faults();
}

SimCamera::SimCamera(const CameraSpec& config)
    : BareCamera([&config](const std::string& root) {
        std::string error;
        // Throwing stops the constructor, so a camera whose build failed is never handed to a
        // test.
        if (build_camera(root, config, &error) != 0) throw std::runtime_error("mkcamera: " + error);
      }),
      config_(config) {}

std::string SimCamera::device(const std::string& part_name) const {
  for (size_t i = 0; i < config_.parts.size(); ++i) {
    // The device number is the partition's index in the spec: the sixth entry gives /dev/mtd5.
    if (config_.parts[i].name == part_name) return "/dev/mtd" + std::to_string(i);
  }
  throw std::runtime_error("no partition " + part_name);
}

std::string SimCamera::device_bytes(const std::string& part_name, uint64_t offset,
                                    uint64_t length) const {
  const std::string all = read_file(path(device(part_name)));
  // An offset at or past the end gives empty bytes; substr clamps the length, so the UINT64_MAX
  // default reads to the device's end.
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

}  // namespace upd::test

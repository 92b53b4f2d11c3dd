// A virtual camera for in-process tests: built in a temporary directory and
// installed as upd::platform() for the fixture's lifetime.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/camera_builder.h"
#include "platform/sim/sim_platform.h"
#include "support/test_util.h"

namespace upd::test {

// A camera with small partitions for fast tests: each partition `blocks`
// erase blocks of `erasesize` bytes (the default camera otherwise).
CameraSpec small_camera_spec(uint32_t erasesize = 65536, uint32_t blocks = 4);

class SimCamera {
 public:
  // Builds the camera (the default one unless `config` says otherwise) and
  // makes it the platform; the previous platform comes back at destruction.
  explicit SimCamera(const CameraSpec& config = CameraSpec());
  ~SimCamera();
  SimCamera(const SimCamera&) = delete;
  SimCamera& operator=(const SimCamera&) = delete;

  const std::string& root() const { return dir_.path(); }
  SimPlatform& sim() { return sim_; }
  const CameraSpec& config() const { return config_; }

  // The host path of a camera path ("/proc/mounts" -> ROOT/proc/mounts).
  std::string path(const std::string& camera_path) const;
  // The camera path of a partition's device ("fs1" -> "/dev/mtd5").
  std::string device(const std::string& part_name) const;
  // Bytes of a partition: `length` from `offset` (whole device by default).
  std::string device_bytes(const std::string& part_name, uint64_t offset = 0,
                           uint64_t length = UINT64_MAX) const;
  // Replaces bytes of a partition as they are (not a flash write).
  void put_device_bytes(const std::string& part_name, uint64_t offset, const std::string& bytes);
  // Reads or writes a camera file whole.
  std::string read(const std::string& camera_path) const;
  void write(const std::string& camera_path, const std::string& content) const;
  // The lines of ROOT/sim/commands.log (commands and sleeps).
  std::vector<std::string> command_log() const;
  // The lines of ROOT/sim/flash_ops.log.
  std::vector<std::string> flash_log() const;
  // Forgets both logs.
  void clear_logs() const;
  // Writes ROOT/sim/faults and makes the platform re-read it.
  void set_faults(const std::string& rules);

 private:
  TempDir dir_;
  CameraSpec config_;
  SimPlatform sim_;
  Platform* previous_ = nullptr;
};

}  // namespace upd::test

// Virtual cameras for in-process tests: a temporary directory with the
// camera's files, installed as upd::platform() for the object's lifetime.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/run_context.h"
#include "env/boot_env.h"
#include "image/update_image.h"
#include "platform/sim/camera_builder.h"
#include "platform/sim/sim_platform.h"
#include "support/platform_wrapper.h"
#include "support/test_util.h"

namespace upd::test {

// The small camera's erase block, and its page (the default camera's).
constexpr uint32_t kSmallBlock = 65536;
constexpr uint32_t kSmallPage = 2048;

// A camera with small partitions for fast tests: each partition `blocks`
// erase blocks of `erasesize` bytes (the default camera otherwise).
CameraSpec small_camera_spec(uint32_t erasesize = kSmallBlock, uint32_t blocks = 4);

// An empty camera: a root without devices or files, for tests that lay out
// only what they need. It is the platform from construction on; the
// previous platform comes back at destruction. It owns one boot environment
// (nothing loaded until a test loads it) and one run context on it (an
// image file that holds nothing until a test holds an image, the
// environment's flash counters, nobody watching), both reaching the camera
// through the platform in force at each request: the camera's own, or one
// a test installed over it to watch or change requests.
class BareCamera {
 public:
  BareCamera();
  ~BareCamera();
  BareCamera(const BareCamera&) = delete;
  BareCamera& operator=(const BareCamera&) = delete;

  const std::string& root() const { return dir_.path(); }
  SimPlatform& sim() { return sim_; }
  BootEnv& env() { return env_; }
  // The run context an engine step of a test works in.
  RunContext& run() { return run_; }
  // The flash work of the camera's environment and run.
  FlashCounts& flash_counts() { return env_.flash_counts(); }

  // The host path of a camera path ("/proc/mounts" -> ROOT/proc/mounts).
  std::string path(const std::string& camera_path) const;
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

 protected:
  // Calls `lay_out` with the root before the platform starts on it.
  explicit BareCamera(const std::function<void(const std::string& root)>& lay_out);

 private:
  TempDir dir_;
  SimPlatform sim_;
  Platform* previous_ = nullptr;
  CurrentPlatform current_;
  BootEnv env_{current_};
  UpdateImage image_{current_};
  RunContext run_{current_, env_, image_, env_.flash_counts()};
};

// A built camera: the default one unless `config` says otherwise.
class SimCamera : public BareCamera {
 public:
  explicit SimCamera(const CameraSpec& config = CameraSpec());

  const CameraSpec& config() const { return config_; }

  // The camera path of a partition's device ("fs1" -> "/dev/mtd5").
  std::string device(const std::string& part_name) const;
  // Bytes of a partition: `length` from `offset` (whole device by default).
  std::string device_bytes(const std::string& part_name, uint64_t offset = 0,
                           uint64_t length = UINT64_MAX) const;
  // Replaces bytes of a partition as they are (not a flash write).
  void put_device_bytes(const std::string& part_name, uint64_t offset, const std::string& bytes);

 private:
  CameraSpec config_;
};

}  // namespace upd::test

// The virtual camera: its root, its counters and the helpers every model
// shares. Its directory layout, the fault rules and the models of its
// devices are described in docs/virtual-camera.md; each model has its own
// file (sim_handles, sim_mtd, sim_mounts, sim_i2c, sim_mdio, sim_shell,
// sim_boot).
#include "platform/sim/sim_platform.h"

#include <fcntl.h>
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

#include "platform/host_file.h"
#include "platform/sim/sim_files.h"
#include "platform/sim/sim_state.h"

namespace upd {

SimPlatform::SimPlatform(std::string root) : s_(std::make_unique<State>()) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  s_->root = root;
  reload_faults();
}

SimPlatform::~SimPlatform() {
  // Closes the host descriptor of every handle still open.
  for (auto& [fd, h] : s_->handles) ::close(h.host_fd);
}

const std::string& SimPlatform::root() const { return s_->root; }

std::string SimPlatform::host_path(const char* path) const {
  // A null path gives an empty string and a relative path is returned unchanged. An absolute path
  // is normalized and appended to the root, with "/" standing for the root itself.
  if (path == nullptr || path[0] != '/') return path == nullptr ? std::string() : path;
  const std::string cam = normalize_camera_path(path);
  return cam == "/" ? s_->root : s_->root + cam;
}

uint64_t SimPlatform::slept_us() const { return s_->slept_us; }
uint64_t SimPlatform::flash_ops() const { return s_->flash_ops; }
unsigned long SimPlatform::i2c_slave() const { return s_->i2c_slave; }
std::vector<uint32_t> SimPlatform::mdio_control_writes() const { return s_->mdio_writes; }

void SimPlatform::reload_faults() {
  std::string text;
  read_whole(s_->root + "/sim/faults", &text);
  s_->faults = parse_faults(text);
  // Restarting the counter makes power_cut_after and the at_flash triggers count from this reload.
  s_->flash_ops = 0;
}

// ---- Helpers ---------------------------------------------------------------

SimPlatform::Handle* SimPlatform::handle(int fd) {
  auto it = s_->handles.find(fd);
  // An unknown descriptor sets EBADF here, so callers only need to return -1.
  if (it == s_->handles.end()) {
    errno = EBADF;
    return nullptr;
  }
  return &it->second;
}

int SimPlatform::fail(const FaultRule* rule, int default_errno) {
  // A rule's own errno wins over the operation's default.
  errno = rule != nullptr && rule->error != 0 ? rule->error : default_errno;
  return -1;
}

void SimPlatform::apply_file_changes(const std::string& path, bool read_of) {
  for (FileChange& c : s_->faults.changes) {
    if (c.done) continue;
    // Each change runs at most once. A read trigger fires on the at_read-th read of its own path,
    // so at_read 3 fires on the third read, and reads of other paths are not counted. A flash
    // trigger fires when the counter equals at_flash exactly. A zero disables that trigger.
    if (read_of ? (c.path != path || c.at_read == 0 || ++c.reads != c.at_read)
                : (c.at_flash == 0 || s_->flash_ops != c.at_flash)) {
      continue;
    }
    c.done = true;
    const std::string host = host_path(c.path.c_str());
    switch (c.kind) {
      case FileChange::Kind::rename_over:
        (void)::rename(host_path(c.from.c_str()).c_str(), host.c_str());
        break;
      case FileChange::Kind::truncate:
        (void)::truncate(host.c_str(), static_cast<off_t>(c.at));
        break;
      case FileChange::Kind::overwrite: {
        const int fd = ::open(host.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
          (void)::pwrite(fd, c.bytes.data(), c.bytes.size(), static_cast<off_t>(c.at));
          ::close(fd);
        }
        break;
      }
    }
  }
}

bool SimPlatform::flash_op_allowed() {
  // The counter rises before the check, so power_cut_after 2 lets operations 1 and 2 through and
  // fails the third. Changes due at that count are applied even when the operation is then cut.
  ++s_->flash_ops;
  apply_file_changes("", false);
  if (s_->faults.power_cut_after >= 0 &&
      s_->flash_ops > static_cast<uint64_t>(s_->faults.power_cut_after)) {
    errno = EIO;
    return false;
  }
  return true;
}

void SimPlatform::append_log(const char* file, const std::string& line) {
  // The camera's own bookkeeping: invisible to the program, errno included.
  const int saved_errno = errno;
  const std::string dir = s_->root + "/sim";
  ::mkdir(dir.c_str(), 0755);
  append_line(dir + "/" + file, line);
  errno = saved_errno;
}

// ---- Time ------------------------------------------------------------------

void SimPlatform::sleep_us(uint64_t microseconds) {
  s_->slept_us += microseconds;
  append_log("commands.log", "sleep " + std::to_string(microseconds));
}

uint64_t SimPlatform::monotonic_us() {
  // The tick count is read before it increments, so consecutive readings with nothing slept differ
  // by kClockTickUs: 0, then 1000.
  return s_->slept_us + s_->delayed_us + s_->waited_us + SimPlatform::kClockTickUs * s_->clock_reads++;
}

// ---- Standard input ----------------------------------------------------------

void SimPlatform::feed_input(std::vector<SimInputPiece> pieces) {
  s_->input.assign(pieces.begin(), pieces.end());
  s_->input_fed = true;
}

ssize_t SimPlatform::read_input(void* buf, size_t count, uint64_t timeout_us) {
  // Without fed pieces, the host's standard input is read for real.
  if (!s_->input_fed) return read_host_input(0, buf, count, timeout_us);
  std::deque<SimInputPiece>& input = s_->input;
  while (!input.empty()) {
    SimInputPiece& piece = input.front();
    // A pause equal to the timeout does not time out. A pause of 5000 with a timeout of 2000 fails
    // the read after 2000 and leaves 3000 for the next one.
    if (piece.pause_us > timeout_us) {
      s_->waited_us += timeout_us;
      piece.pause_us -= timeout_us;
      errno = ETIMEDOUT;
      return -1;
    }
    s_->waited_us += piece.pause_us;
    piece.pause_us = 0;
    if (piece.error != 0) {
      errno = piece.error;
      input.pop_front();
      return -1;
    }
    // A zero-byte request returns 0 without consuming the piece. Empty pieces are skipped, and
    // once the queue is empty reads return 0 as end of input.
    if (piece.bytes.empty() || count == 0) {
      if (count == 0) return 0;
      input.pop_front();
      continue;
    }
    const size_t n = count < piece.bytes.size() ? count : piece.bytes.size();
    std::memcpy(buf, piece.bytes.data(), n);
    piece.bytes.erase(0, n);
    return static_cast<ssize_t>(n);
  }
  return 0;
}

}  // namespace upd

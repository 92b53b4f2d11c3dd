// What an update run reports while it goes, for those who watch it (the
// progress line, the machine-readable result). The run's context names its
// watcher (engine/run_context.h; nullptr: nobody watches); every call to it
// is a plain virtual call with no I/O of its own, made once per piece or
// page the run handles anyway.
#pragma once

#include <cstdint>

namespace upd {

enum class RunPhase { verify, erase, write, readback };

// The name of a phase as the progress line and the documents show it:
// "verify", "erase", "write", "read-back".
const char* run_phase_name(RunPhase phase);

class RunWatcher {
 public:
  virtual ~RunWatcher() = default;
  // The running slot found at the start of the run (1, 2 or -1).
  virtual void run_started(int /*slot*/) {}
  // A phase begins on a component (its image name, "ker", "fs", ...) of
  // `total` bytes; `done` bytes of it follow through phase_advance.
  virtual void phase_started(RunPhase /*phase*/, const char* /*component*/, uint64_t /*total*/) {}
  virtual void phase_advance(uint64_t /*done*/) {}
  // The phase ends (also when it failed).
  virtual void phase_ended() {}
  // The writer put `written` bytes on the flash (whole pages, fill
  // included) and left `skipped` bytes as they were (pages of 0xFF left
  // erased, or a whole partition that already held the component).
  virtual void bytes_written(uint64_t /*written*/, uint64_t /*skipped*/) {}
  // The read-back CRC-32 of the component just read back.
  virtual void readback_crc(uint32_t /*crc*/) {}
  // A component's write began (image index, the job's partition name and
  // device) and ended with its composed result (0: written, read back and
  // recorded).
  virtual void component_started(int /*index*/, const char* /*part_name*/, const char* /*dev*/) {}
  virtual void component_ended(int /*result*/) {}
};

// One phase as seen by `watcher`, if any (nullptr: nobody watches):
// started on construction, ended when it goes out of scope, whichever way.
class WatchedPhase {
 public:
  WatchedPhase(RunWatcher* watcher, RunPhase phase, const char* component, uint64_t total)
      : w_(watcher) {
    if (w_ != nullptr) w_->phase_started(phase, component, total);
  }
  ~WatchedPhase() {
    if (w_ != nullptr) w_->phase_ended();
  }
  WatchedPhase(const WatchedPhase&) = delete;
  WatchedPhase& operator=(const WatchedPhase&) = delete;
  void advance(uint64_t done) {
    if (w_ != nullptr) w_->phase_advance(done);
  }

 private:
  RunWatcher* w_;
};

}  // namespace upd

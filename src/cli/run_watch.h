// The command line's watcher of an update run: the progress line on
// standard error or the JSON progress lines (--progress=json), and the
// record of the run that the JSON result is made of.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/run_events.h"
#include "platform/outputs.h"

namespace upd {

class Platform;

// The progress line is rewritten at most this often (and once more when a
// phase reaches its end).
constexpr uint64_t kProgressIntervalUs = 250000;
// Width the line is padded to, so a shorter line covers a longer one.
constexpr int kProgressWidth = 48;

// One component as the run handled it.
struct ComponentRecord {
  int index = 0;             // image entry index
  std::string part_name;     // target partition's name
  std::string dev;           // target device
  uint64_t bytes_written = 0;  // whole pages put on the flash
  uint64_t bytes_skipped = 0;  // bytes the writer did not need to write
  bool readback_done = false;
  uint32_t readback_crc = 0;
  int result = 0;            // the run's composed code for it (0: passed)
  uint64_t duration_us = 0;  // from its erase to the end of its read-back
};

struct RunRecord {
  bool started = false;
  int slot_before = -1;
  std::vector<ComponentRecord> components;
};

// The machine-readable progress (--progress=json): JSON lines on one of
// the program's descriptors, written whole and without ever waiting for
// the reader (LineOutput, platform/outputs.h). The lines the reader cannot
// take when they are written are dropped and counted; after its reader is
// gone the channel writes nothing more.
class ProgressChannel {
 public:
  // The lines go to the program's descriptor `fd`; only the first call
  // counts.
  void use(int fd);
  // Writes one line: `text` and a line end. Without use() nothing is
  // written (and nothing counted).
  void put(const std::string& text);
  // Lines put that were not written.
  uint64_t dropped() const { return dropped_; }

 private:
  std::optional<LineOutput> out_;
  uint64_t dropped_ = 0;
};

// The final JSON progress line: {"event": "result", "code", "message",
// "time_us"} (the time of `platform`'s clock), and "dropped_lines" (the
// progress lines dropped before it) when there were any.
void write_progress_result(Platform& platform, ProgressChannel& channel, int code,
                           const std::string& message);

class CliRunWatcher final : public RunWatcher {
 public:
  // `progress`: draw the progress line on `line` (standard error). The
  // clock is `platform`'s, which must outlive the watcher.
  CliRunWatcher(Platform& platform, bool progress, std::FILE* line);

  // Writes the progress as JSON lines to `channel` (which must outlive the
  // watcher) instead of drawing the line: {"event": "progress", "phase",
  // "name", "partition", "bytes_done", "bytes_total", "time_us"} when a
  // phase starts, at most every kProgressIntervalUs and when it reaches its
  // end (whether the channel took the line or dropped it).
  void write_json_lines(ProgressChannel* channel);

  const RunRecord& record() const { return record_; }

  void run_started(int slot) override;
  void phase_started(RunPhase phase, const char* component, uint64_t total) override;
  void phase_advance(uint64_t done) override;
  void phase_ended() override;
  void bytes_written(uint64_t written, uint64_t skipped) override;
  void readback_crc(uint32_t crc) override;
  void component_started(int index, const char* part_name, const char* dev) override;
  void component_ended(int result) override;

 private:
  void draw(uint64_t now);

  void write_json_line(uint64_t now);

  Platform& platform_;
  bool progress_;
  std::FILE* line_;
  ProgressChannel* json_ = nullptr;  // JSON lines instead of the line, when set
  std::string part_name_;            // the component's partition, "" outside one
  RunRecord record_;
  uint64_t component_start_us_ = 0;
  // The phase in progress.
  RunPhase phase_ = RunPhase::verify;
  std::string name_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  uint64_t phase_start_us_ = 0;
  uint64_t drawn_us_ = 0;
  bool drawn_ = false;
};

}  // namespace upd

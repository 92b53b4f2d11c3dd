/*
 * Turns the run's watcher callbacks into one of two outputs: a padded progress line on a stream,
 * rewritten in place with carriage returns, or JSON progress lines through a ProgressChannel. It
 * also keeps a RunRecord of each component. phase_started and phase_advance update the phase state
 * and call draw, which picks JSON once write_json_lines has set a channel; phase_ended clears a
 * drawn line. component_started pushes a record that bytes_written, readback_crc and
 * component_ended then fill through components.back(), so those calls only reach the latest
 * component. write_progress_result ends the JSON stream with the result and the channel's drop
 * count.
 */
#include "cli/run_watch.h"

#include <nlohmann/json.hpp>

#include "cli/json_text.h"
#include "platform/platform.h"

namespace upd {

namespace {

// The text of the progress line: phase, component, percent and rate, e.g.
// "write ker2   42%  1.5 MiB/s" (not padded).
std::string progress_text(RunPhase phase, const std::string& component, uint64_t done,
                          uint64_t total, uint64_t elapsed_us) {
  // Integer division rounds the percent down, e.g. 1023 of 4096 bytes gives 24; a zero total shows
  // as 100%.
  const unsigned percent = total == 0 ? 100u : static_cast<unsigned>(done * 100 / total);
  // Bytes per second from microseconds: 3 MiB done in 2,000,000 us gives 1,572,864 B/s, which is
  // at least 1 MiB/s, so the text shows 1.5 MiB/s.
  const double rate = elapsed_us == 0 ? 0.0 : static_cast<double>(done) * 1e6 / static_cast<double>(elapsed_us);
  char text[96];
  if (rate >= 1024.0 * 1024.0) {
    std::snprintf(text, sizeof text, "%-9s %-6s %3u%% %6.1f MiB/s", run_phase_name(phase),
                  component.c_str(), percent, rate / (1024.0 * 1024.0));
  } else {
    std::snprintf(text, sizeof text, "%-9s %-6s %3u%% %6.1f KiB/s", run_phase_name(phase),
                  component.c_str(), percent, rate / 1024.0);
  }
  return text;
}

using Json = nlohmann::ordered_json;

}  // namespace

void ProgressChannel::use(int fd) {
  if (!out_) out_.emplace(fd);
}

void ProgressChannel::put(const std::string& text) {
  if (!out_) return;
  std::fflush(stderr);  // the program's own messages keep their order
  // Any outcome other than written counts as a dropped line, for the result line's count.
  if (out_->put(text + "\n") != LineOutput::Put::written) ++dropped_;
}

void write_progress_result(Platform& platform, ProgressChannel& channel, int code,
                           const std::string& message) {
  Json line = {{"event", "result"},
               {"code", code},
               {"message", json_text(message)},
               {"time_us", platform.monotonic_us()}};
  // The key is only added when lines were lost, so a reader that kept up gets the result line
  // without it.
  if (channel.dropped() != 0) line["dropped_lines"] = channel.dropped();
  channel.put(line.dump());
}

CliRunWatcher::CliRunWatcher(Platform& platform, bool progress, std::FILE* line)
    : platform_(platform), progress_(progress), line_(line) {}

void CliRunWatcher::write_json_lines(ProgressChannel* channel) {
  // The interval checks in phase_started and phase_advance run only with progress_ set, so JSON
  // output turns it on even if the constructor got false.
  progress_ = true;
  json_ = channel;
}

void CliRunWatcher::write_json_line(uint64_t now) {
  const Json line = {
      {"event", "progress"},
      {"phase", run_phase_name(phase_)},
      {"name", json_text(name_)},
      {"partition", part_name_.empty() ? Json(nullptr) : Json(json_text(part_name_))},
      {"bytes_done", done_},
      {"bytes_total", total_},
      {"time_us", now}};
  json_->put(line.dump());
  // drawn_ is left false here, so phase_ended writes no clearing sequence into the JSON stream.
  drawn_us_ = now;
}

void CliRunWatcher::run_started(int slot) {
  record_.started = true;
  record_.slot_before = slot;
}

void CliRunWatcher::phase_started(RunPhase phase, const char* component, uint64_t total) {
  phase_ = phase;
  name_ = component;
  total_ = total;
  done_ = 0;
  if (!progress_) return;
  // The rate is measured from this time, and drawing at once gives each phase a first line at 0
  // bytes.
  phase_start_us_ = platform_.monotonic_us();
  draw(phase_start_us_);
}

void CliRunWatcher::phase_advance(uint64_t done) {
  done_ = done;
  if (!progress_) return;
  const uint64_t now = platform_.monotonic_us();
  // The end of a phase is drawn even inside the interval: with the last draw at 1,000,000 us, an
  // advance at 1,100,000 us draws only if done equals total, one at 1,250,000 us draws anyway.
  if (done == total_ || now - drawn_us_ >= kProgressIntervalUs) draw(now);
}

void CliRunWatcher::draw(uint64_t now) {
  if (json_ != nullptr) {
    write_json_line(now);
    return;
  }
  const std::string text = progress_text(phase_, name_, done_, total_, now - phase_start_us_);
  // The carriage return returns to the line's start, and padding to kProgressWidth blanks what a
  // longer earlier text left.
  std::fprintf(line_, "\r%-*s", kProgressWidth, text.c_str());
  std::fflush(line_);
  drawn_us_ = now;
  drawn_ = true;
}

void CliRunWatcher::phase_ended() {
  if (!progress_ || !drawn_) return;
  // The line is cleared, so the run's own output goes on from the start of
  // a clean line.
  std::fprintf(line_, "\r%*s\r", kProgressWidth, "");
  std::fflush(line_);
  drawn_ = false;
}

void CliRunWatcher::bytes_written(uint64_t written, uint64_t skipped) {
  // Reports arriving before any component_started are ignored.
  if (record_.components.empty()) return;
  record_.components.back().bytes_written = written;
  record_.components.back().bytes_skipped = skipped;
}

void CliRunWatcher::readback_crc(uint32_t crc) {
  if (record_.components.empty()) return;
  record_.components.back().readback_done = true;
  record_.components.back().readback_crc = crc;
}

void CliRunWatcher::component_started(int index, const char* part_name, const char* dev) {
  ComponentRecord c;
  c.index = index;
  c.part_name = part_name;
  c.dev = dev;
  record_.components.push_back(c);
  part_name_ = part_name;
  component_start_us_ = platform_.monotonic_us();
}

void CliRunWatcher::component_ended(int result) {
  // Cleared before the empty check, so later JSON lines carry a null partition even without a
  // record.
  part_name_.clear();
  if (record_.components.empty()) return;
  record_.components.back().result = result;
  // Measured from component_start_us_, set by component_started.
  record_.components.back().duration_us = platform_.monotonic_us() - component_start_us_;
}

}  // namespace upd

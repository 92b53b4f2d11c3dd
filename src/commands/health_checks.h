// Health checks: programs that the running root file system brings in
// /etc/update/health.d/ (so they come with the firmware) and that
// --confirm runs before it keeps a slot on trial (docs/trial-boot.md).
//
// Every entry of the directory, in name order (bytewise), is either run or
// skipped with a warning line on standard error:
//   - a name that starts with a dot: skipped ("hidden");
//   - anything but a regular file (symbolic links followed): skipped ("not
//     a regular file");
//   - a regular file without any execute bit: skipped ("not executable").
// A check runs as a program of its own (Platform::run_program): no
// arguments, standard input from /dev/null, its output (standard output
// and error) passed through to standard error line by line, each line
// prefixed by the check's name and ": ". Status 0 is healthy. A check that
// has not ended within the time limit is killed with everything it started
// and counts as failed. The first check that fails ends the round: the
// checks behind it are not run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace upd {

constexpr char kHealthCheckDir[] = "/etc/update/health.d";
// The time limit of each check, in seconds (--health-timeout).
constexpr unsigned kHealthTimeoutDefaultS = 60;
constexpr unsigned kHealthTimeoutMaxS = 86400;
// Output of a check without a line end is passed on in pieces of this many
// bytes at most, each prefixed.
constexpr size_t kHealthLinePiece = 1023;

// One check that was run.
struct HealthCheck {
  std::string name;
  bool started = true;   // false: the platform could not start it (`error` says why)
  int status = -1;       // its exit status; -1 when it timed out or did not start
  bool timed_out = false;
  std::string error;     // why it did not start
  uint64_t duration_us = 0;  // on the platform's monotonic clock
  bool passed() const { return started && !timed_out && status == 0; }
};

// One entry that was not run, and why ("hidden", "not a regular file",
// "not executable", or the system's error text when it cannot be looked at).
struct HealthSkip {
  std::string name;
  std::string reason;
};

// A round of health checks as --confirm ran it.
struct HealthReport {
  unsigned timeout_s = kHealthTimeoutDefaultS;
  std::string dir_error;             // the directory exists but cannot be read: why
  std::vector<HealthSkip> skipped;   // in name order
  std::vector<HealthCheck> checks;   // in the order run; the last one failed when `failed`
  bool failed = false;
  // Anything to report: the directory held an entry, or could not be read.
  // Without (no directory, an empty one, or no round at all) --confirm
  // behaves as without health checks.
  bool shown() const { return !dir_error.empty() || !skipped.empty() || !checks.empty(); }
};

// A time limit given as text (--health-timeout): whole seconds, 1 to
// kHealthTimeoutMaxS, decimal digits only; 0 when it is none.
unsigned health_timeout_seconds(const char* text);
// The refusal of a text that is none, as a line.
std::string health_timeout_refusal(const char* text);

// Runs the round with a limit of `timeout_s` seconds per check. 0 when no
// check failed (also when there is none: no directory, an empty one, only
// skipped entries), 1 when one failed (the last of report->checks), -1 when
// the directory exists but cannot be listed (report->dir_error; nothing
// printed, nothing run).
int run_health_checks(Platform& p, unsigned timeout_s, HealthReport* report);

// How a check ended, for messages: "status 3", "timed out after 60 s",
// "cannot start: <reason>"; "passed" for a check that passed.
std::string health_result_text(const HealthCheck& check, unsigned timeout_s);

// Collects a check's output and writes it to standard error, each line (or
// piece of kHealthLinePiece bytes) as "NAME: line\n".
class PrefixedOutput {
 public:
  explicit PrefixedOutput(std::string name) : name_(std::move(name)) {}
  void feed(const char* data, size_t size);
  // Writes what is left without a line end, with one.
  void finish();

 private:
  void emit();
  std::string name_;
  std::string line_;
};

}  // namespace upd

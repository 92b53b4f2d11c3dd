// Fault injection of the virtual camera: the rules of ROOT/sim/faults.
// The format is described in docs/virtual-camera.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace upd {

struct FaultRule {
  std::string op;          // "open", "pwrite", "erase", "command", ... or "*"
  std::string target;      // camera path, command prefix, or "*"
  uint64_t after = 0;      // matching calls that still succeed first
  uint64_t times = 0;      // failures at most; 0: unlimited
  int error = 0;           // errno of the failure; 0: none given
  int64_t short_len = -1;  // reads/writes move only this many bytes; -1: none
  int status = -1;         // exit status of a failed command; -1: none given
  uint64_t delay_us = 0;   // a command takes this long on the fake clock
  // Bookkeeping.
  uint64_t seen = 0;
  uint64_t failed = 0;
};

// A change of a file while the program runs (rule "change"): another file
// renamed over it, the file cut to a length, or bytes overwritten in it,
// right before the Nth read of the file (read or pread on any handle opened
// on its path) or right before the Nth flash operation.
struct FileChange {
  enum class Kind { rename_over, truncate, overwrite };
  std::string path;       // the camera path of the file
  Kind kind = Kind::overwrite;
  std::string from;       // rename_over: the camera path of the file put in its place
  uint64_t at = 0;        // truncate: the new length; overwrite: the offset
  std::string bytes;      // overwrite: the bytes written
  uint64_t at_read = 0;   // the Nth read of the file (1 = the first); 0: none
  uint64_t at_flash = 0;  // the Nth flash operation (1 = the first); 0: none
  // Bookkeeping.
  uint64_t reads = 0;
  bool done = false;
};

struct FaultPlan {
  std::vector<FaultRule> rules;
  std::vector<FileChange> changes;
  int64_t power_cut_after = -1;  // flash operations before the power fails; -1: never
};

// Parses the rules text. Lines that cannot be understood are reported on
// standard error (one line each, naming the line number) and skipped.
FaultPlan parse_faults(const std::string& text);

// Whether the rule only delays a command (delay=, and nothing that makes
// it fail): the command then runs as usual.
bool rule_only_delays(const FaultRule& rule);

// The first rule that makes this call fail, counting the call against every
// matching rule; nullptr when the call goes through.
FaultRule* match_fault(FaultPlan& plan, const char* op, const std::string& target);

// Parses the words of a "change" line after the op; false when they are
// not understood.
bool parse_file_change(const std::vector<std::string>& words, FileChange* change);

}  // namespace upd

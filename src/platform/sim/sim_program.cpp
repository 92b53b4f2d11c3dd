// The virtual camera: programs run under a time limit (run_program). A
// program file is a script of the camera's small shell (sim_shell.cpp), one
// command per line, and its time is the fake clock's: a delay= fault rule
// makes a command (the program itself, or a line of it) take that long, and
// a program whose commands take the limit or more times out at once.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/sim/sim_files.h"
#include "platform/sim/sim_platform.h"
#include "platform/sim/sim_state.h"

namespace upd {

namespace {

// The words of an "exit" line ("exit", "exit 3"); false for another line.
bool exit_line(const std::vector<std::string>& words, int last_status, int* status) {
  if (words.empty() || words[0] != "exit") return false;
  *status = words.size() > 1 ? static_cast<int>(std::strtol(words[1].c_str(), nullptr, 10) & 0xFF)
                             : last_status;
  return true;
}

// "cannot execute: <reason>" and the status the real platform gives.
int cannot_execute(int err, const std::function<void(const char*, size_t)>& on_output) {
  const std::string line = std::string("cannot execute: ") + std::strerror(err) + "\n";
  on_output(line.data(), line.size());
  return err == ENOENT ? 127 : 126;
}

}  // namespace

int SimPlatform::run_script(const std::string& text, uint64_t delayed_from, uint64_t limit_us,
                            const std::function<void(const char*, size_t)>& on_output,
                            bool* killed) {
  std::istringstream lines(text);
  int status = 0;
  s_->kill_at_delayed_us = delayed_from + limit_us;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> words = sim::split_words(line);
    if (words.empty() || words[0][0] == '#') continue;
    if (exit_line(words, status, &status)) break;
    std::string out;
    status = execute("command", line.c_str(), &out);
    if (s_->delayed_us >= s_->kill_at_delayed_us) {
      // Killed while this command ran: it did not end, its output never came.
      s_->delayed_us = s_->kill_at_delayed_us;
      *killed = true;
      break;
    }
    if (status < 0) status = 127;  // the command could not be started
    if (!out.empty()) on_output(out.data(), out.size());
  }
  s_->kill_at_delayed_us = UINT64_MAX;
  return status;
}

int SimPlatform::do_run_program(const char* path, uint64_t limit_us,
                                const std::function<void(const char*, size_t)>& on_output,
                                ProgramRun* run) {
  const std::string cam = path[0] == '/' ? normalize_camera_path(path) : std::string(path);
  append_log("commands.log", cam);
  const uint64_t from = s_->delayed_us;
  run->timed_out = false;
  run->status = -1;
  FaultRule* rule = match_fault(s_->faults, "command", cam);
  if (rule != nullptr && rule->error != 0) return fail(rule, EIO);
  if (rule != nullptr) s_->delayed_us += rule->delay_us;
  if (s_->delayed_us - from >= limit_us) {
    s_->delayed_us = from + limit_us;
    run->timed_out = true;
    return 0;
  }
  if (rule != nullptr && !rule_only_delays(*rule)) {
    run->status = rule->status >= 0 ? rule->status : 1;
    return 0;
  }
  const std::string host = host_path(path);
  struct stat st;
  std::string text;
  if (::stat(host.c_str(), &st) != 0) {
    run->status = cannot_execute(errno, on_output);
  } else if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    run->status = cannot_execute(EACCES, on_output);
  } else if (!read_whole(host, &text)) {
    run->status = cannot_execute(errno, on_output);
  } else {
    const int status = run_script(text, from, limit_us, on_output, &run->timed_out);
    run->status = run->timed_out ? -1 : status;
  }
  return 0;
}

}  // namespace upd

/*
 * Provides the parts of Platform shared by both implementations: the public run calls flush the C
 * streams, then hand off to the do_ hooks; the rest diverts standard output. File-level state
 * holds the installed platform and the saved real standard output, which outputs.cpp reads through
 * held_stdout_fd so gone readers of it are abandoned too. hold_stdout and stdout_to_stderr save
 * the real standard output only once; restore_stdout puts it back and closes the copy.
 */
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/outputs.h"

namespace upd {
namespace {
// Null until set_platform runs; platform() dereferences it unchecked.
Platform* g_platform = nullptr;
int g_held_stdout = -1;  // the real standard output while it is held
}  // namespace

Platform& platform() { return *g_platform; }

int held_stdout_fd() { return g_held_stdout; }

int list_host_dir(const char* path, std::vector<std::string>* names) {
  DIR* d = ::opendir(path);
  if (d == nullptr) return -1;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  ::closedir(d);
  // readdir gives no order; std::string compares chars as unsigned, so the sort is bytewise.
  std::sort(names->begin(), names->end());
  return 0;
}

Platform* set_platform(Platform* p) {
  Platform* old = g_platform;
  g_platform = p;
  return old;
}

int Platform::run_command(const char* command) {
  std::fflush(stdout);
  std::fflush(stderr);
  // What the command writes to an output whose reader is gone goes nowhere.
  abandon_gone_outputs();
  // The destructor restores the earlier SIGPIPE disposition only after do_run_command returned.
  CommandSigpipe ignored;
  return do_run_command(command);
}

int Platform::read_command_output(const char* command,
                                  const std::function<bool(const char* piece)>& on_piece) {
  std::fflush(stdout);
  std::fflush(stderr);
  abandon_gone_outputs();
  return do_read_command_output(command, on_piece);
}

int Platform::run_program(const char* path, uint64_t limit_us,
                          const std::function<void(const char* data, size_t size)>& on_output,
                          ProgramRun* run) {
  std::fflush(stdout);
  std::fflush(stderr);
  return do_run_program(path, limit_us, on_output, run);
}

bool Platform::stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

namespace {

// Points standard output at `target` (kept open), saving the real one
// first unless it is saved already. 0, or -1 with errno.
int divert_stdout(int target) {
  std::fflush(stdout);
  // Already diverted: only the target changes and the saved real one stays, so restore_stdout
  // still returns to it.
  if (g_held_stdout >= 0) return ::dup2(target, STDOUT_FILENO) < 0 ? -1 : 0;
  // At 3 or above, close-on-exec, so standard descriptors and commands never get the saved copy.
  const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved < 0) return -1;
  if (::dup2(target, STDOUT_FILENO) < 0) {
    ::close(saved);
    return -1;
  }
  g_held_stdout = saved;
  return 0;
}

}  // namespace

int Platform::hold_stdout() {
  if (g_held_stdout >= 0) return 0;
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return -1;
  const int r = divert_stdout(null_fd);
  ::close(null_fd);
  return r;
}

int Platform::stdout_to_stderr() {
  std::fflush(stderr);
  return divert_stdout(STDERR_FILENO);
}

bool Platform::fd_open_for_writing(int fd) {
  if (fd < 0) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int mode = flags & O_ACCMODE;
  return mode == O_WRONLY || mode == O_RDWR;
}

void Platform::restore_stdout() {
  if (g_held_stdout < 0) return;
  std::fflush(stdout);
  ::dup2(g_held_stdout, STDOUT_FILENO);
  ::close(g_held_stdout);
  g_held_stdout = -1;
}

}  // namespace upd

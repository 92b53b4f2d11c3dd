#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace upd {
namespace {
Platform* g_platform = nullptr;
int g_held_stdout = -1;  // the real standard output while it is held
}  // namespace

Platform& platform() { return *g_platform; }

int list_host_dir(const char* path, std::vector<std::string>* names) {
  DIR* d = ::opendir(path);
  if (d == nullptr) return -1;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  ::closedir(d);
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
  return do_run_command(command);
}

int Platform::read_command_output(const char* command,
                                  const std::function<bool(const char* piece)>& on_piece) {
  std::fflush(stdout);
  std::fflush(stderr);
  return do_read_command_output(command, on_piece);
}

bool Platform::stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

int Platform::hold_stdout() {
  if (g_held_stdout >= 0) return 0;
  std::fflush(stdout);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return -1;
  const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0) {
    if (saved >= 0) ::close(saved);
    ::close(null_fd);
    return -1;
  }
  ::close(null_fd);
  g_held_stdout = saved;
  return 0;
}

void Platform::restore_stdout() {
  if (g_held_stdout < 0) return;
  std::fflush(stdout);
  ::dup2(g_held_stdout, STDOUT_FILENO);
  ::close(g_held_stdout);
  g_held_stdout = -1;
}

}  // namespace upd

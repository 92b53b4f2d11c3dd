#include "platform/platform.h"

#include <cstdio>

namespace upd {
namespace {
Platform* g_platform = nullptr;
}  // namespace

Platform& platform() { return *g_platform; }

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

}  // namespace upd

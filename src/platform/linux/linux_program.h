// The camera's platform: a program run under a time limit in a process
// group of its own (Platform::run_program, platform.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/platform.h"

namespace upd {

// Platform::run_program with fork, setpgid, execv, poll and kill.
int linux_run_program(const char* path, uint64_t limit_us,
                      const std::function<void(const char* data, size_t size)>& on_output,
                      ProgramRun* run);

}  // namespace upd

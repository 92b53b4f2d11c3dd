#include "common/run_events.h"

namespace upd {
namespace {
RunWatcher* g_watcher = nullptr;
}  // namespace

const char* run_phase_name(RunPhase phase) {
  switch (phase) {
    case RunPhase::verify: return "verify";
    case RunPhase::erase: return "erase";
    case RunPhase::write: return "write";
    case RunPhase::readback: return "read-back";
  }
  return "";
}

RunWatcher* run_watcher() { return g_watcher; }

RunWatcher* set_run_watcher(RunWatcher* watcher) {
  RunWatcher* old = g_watcher;
  g_watcher = watcher;
  return old;
}

}  // namespace upd

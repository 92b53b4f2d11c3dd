/*
 * Gives each run phase its display name.
 */
#include "common/run_events.h"

namespace upd {

const char* run_phase_name(RunPhase phase) {
  switch (phase) {
    case RunPhase::verify: return "verify";
    case RunPhase::erase: return "erase";
    case RunPhase::write: return "write";
    case RunPhase::readback: return "read-back";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

}  // namespace upd

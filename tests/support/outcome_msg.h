// A step's outcome as the tests of the steps read it: its message in a
// log-field-sized buffer, its code returned.
#pragma once

#include <cstdio>

#include "common/outcome.h"

namespace upd::test {

inline int into_msg(const Outcome& outcome, char* msg) {
  std::snprintf(msg, kOutcomeMessageSize, "%s", outcome.message.c_str());
  return outcome.code;
}

}  // namespace upd::test

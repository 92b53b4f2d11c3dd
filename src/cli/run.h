// The program's run: option scan, image actions in their fixed order, exit
// status.
#pragma once

#include "common/result_codes.h"

namespace upd {

// Runs the whole program on the current platform and returns the process
// exit status (the result code of the step that ended the run, of which the
// system keeps the low eight bits).
int update_main(int argc, char** argv);

}  // namespace upd

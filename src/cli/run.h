// The program's run: option scan, image actions in their fixed order, exit
// status. This is the program's entry below main: it makes the run's one
// context (cli/cli_context.h) and hands it down.
#pragma once

#include "cli/cli_ops.h"
#include "common/result_codes.h"

namespace upd {

class Platform;

// Runs the whole program on `platform` and returns the process exit status
// (the result code of the step that ended the run, of which the system
// keeps the low eight bits).
int update_main(Platform& platform, int argc, char** argv);

// The same with `ops` in place of the real operations (tests watch what the
// scan and the run sequence call).
int update_main(Platform& platform, const CliOps& ops, int argc, char** argv);

}  // namespace upd

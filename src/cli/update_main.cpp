// Entry point of update (camera build) and update-sim (virtual camera):
// the same code linked against two platforms.
#include <cstdio>
#include <cstdlib>

#include "cli/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  const int status = upd::platform_start();
  if (status != 0) return status;
  // The one use of the installed platform: the run is handed it.
  const int code = upd::update_main(upd::platform(), argc, argv);
  std::fflush(stdout);
  std::exit(code);
}

// The virtual camera build: the platform is the camera in $UPDATE_SIM_ROOT.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "platform/outputs.h"
#include "platform/platform.h"
#include "platform/sim/sim_platform.h"

namespace upd {

// Output guarding is set up first. UPDATE_SIM_ROOT must be set, non-empty and a directory,
// otherwise the exit status is 2.
int platform_start() {
  guard_outputs();
  const char* root = std::getenv("UPDATE_SIM_ROOT");
  struct stat st;
  if (root == nullptr || root[0] == '\0') {
    std::fprintf(stderr, "update-sim: UPDATE_SIM_ROOT is not set\n");
    return 2;
  }
  if (::stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "update-sim: UPDATE_SIM_ROOT is not a directory: %s\n", root);
    return 2;
  }
  // A function-local static: the camera is built once and never freed, and any later call keeps
  // the first root.
  static SimPlatform* camera = new SimPlatform(root);
  set_platform(camera);
  return 0;
}

}  // namespace upd

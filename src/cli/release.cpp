#include "cli/release.h"

#include <cstdio>

// The build system defines both for this file alone; a compile without them
// still says what it can.
#ifndef UPDATE_RELEASE_VERSION
#define UPDATE_RELEASE_VERSION "unknown"
#endif
#ifndef UPDATE_BUILD_ID
#define UPDATE_BUILD_ID "unknown"
#endif

namespace upd {

const char* release_version() { return UPDATE_RELEASE_VERSION; }

const char* release_build() { return UPDATE_BUILD_ID; }

void print_release() { std::printf("update %s (build %s)\n", release_version(), release_build()); }

}  // namespace upd

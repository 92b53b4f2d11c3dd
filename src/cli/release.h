// The project's release: the version in the VERSION file at the root of
// the sources and the build the program came from. Neither is part of the
// camera program's own version text ("Quorvanta update version: ...").
#pragma once

namespace upd {

// The release version, such as "1.0.0".
const char* release_version();
// The build: the commit the build tree was configured from (or the
// UPDATE_BUILD_ID the build was given), "unknown" when there is none.
const char* release_build();
// Prints "update VERSION (build BUILD)" and a newline to standard output.
void print_release();

}  // namespace upd

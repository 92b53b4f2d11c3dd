// The camera program's own version text, printed by -v, --help and the
// information display ("Quorvanta update version: 0.1.0.1") and reported
// as "program_version" by --json. The camera's software reads it and relies
// on it, so it does not follow the project's release version (the VERSION
// file, --release).
#pragma once

namespace upd {

constexpr const char* kUpdateVersion = "0.1.0.1";

}  // namespace upd

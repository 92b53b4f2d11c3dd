// Stand-ins for operations of subsystems that this build does not contain
// yet. Each one says so on standard error and fails, so that nothing
// pretends to have worked. They are weak: a subsystem that brings the real
// operation deletes its line here.
#include <cstdint>
#include <cstdio>

#include "engine/pre_check.h"
#include "engine/update_run.h"
#include "image/extract.h"

#define UPD_NOT_BUILT __attribute__((weak))

namespace upd {
namespace {
int not_available(const char* name) {
  std::fprintf(stderr, "%s: not available in this build\n", name);
  return -1;
}
}  // namespace

UPD_NOT_BUILT int UPFW_pre_check(const char*, char*) { return not_available("UPFW_pre_check"); }
UPD_NOT_BUILT int analysis_img(const char*, char*) { return not_available("analysis_img"); }
UPD_NOT_BUILT int UPFW_run_update(const char*) { return not_available("UPFW_run_update"); }

}  // namespace upd

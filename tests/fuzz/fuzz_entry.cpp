// The libFuzzer entry of one fuzz program: UPDATE_FUZZ_TARGET names the
// target function (tests/fuzz/CMakeLists.txt). Empty in the unit suite.
#ifdef UPDATE_FUZZ_TARGET
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static upd::fuzz::FuzzCamera camera;
  return upd::fuzz::UPDATE_FUZZ_TARGET(camera, data, size);
}
#endif

// Pre-flight compatibility checks of an update image against this camera.
#pragma once

#include "common/result_codes.h"
#include "env/boot_env.h"

namespace upd {

constexpr int kResultMsgSize = 256;

// 0 when the image suits this camera; otherwise -1, -4, -15, -16 or
// kResultDateNotCalendar with the reason formatted into result_msg
// (kResultMsgSize bytes; -4 leaves it).
int UPFW_pre_check(BootEnv& env, const char* upfw_file, char* result_msg);

}  // namespace upd

// Pre-flight compatibility checks of an update image against this camera.
#pragma once

#include "common/result_codes.h"
#include "engine/run_context.h"

namespace upd {

constexpr int kResultMsgSize = 256;

// The image is read through the run's image file (its header is kept there
// as the judged one), the rest through its environment and platform.
// 0 when the image suits this camera; otherwise -1, -4, -15, -16 or
// kResultDateNotCalendar with the reason formatted into result_msg
// (kResultMsgSize bytes; -4 leaves it).
int UPFW_pre_check(RunContext& ctx, const char* upfw_file, char* result_msg);

}  // namespace upd

// Pre-flight compatibility checks of an update image against this camera.
#pragma once

#include "common/outcome.h"
#include "common/result_codes.h"
#include "engine/run_context.h"

namespace upd {

constexpr int kResultMsgSize = kOutcomeMessageSize;

// The image is read through the run's image file (its header is kept there
// as the judged one), the rest through its environment and platform.
// 0 when the image suits this camera; otherwise -1, -4, -15, -16,
// kResultDateNotCalendar or a signed-mode code, with the reason as the
// outcome's message (at most kResultMsgSize - 1 characters; -4 has none).
Outcome UPFW_pre_check(RunContext& ctx, const char* upfw_file);

}  // namespace upd

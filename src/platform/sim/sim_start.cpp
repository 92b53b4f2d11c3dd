#include "platform/platform.h"

namespace upd {
int platform_start() { return 2; }
}  // namespace upd

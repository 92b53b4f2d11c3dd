// The update run: installs an image into the slot that is not running.
#pragma once

namespace upd {

// The run's result code: 0 success, a negative refusal, 18 when the boot
// strings could not be committed, or a composed component failure.
int UPFW_run_update(const char* upfw_file);

}  // namespace upd

// The update run: installs an image into the slot that is not running.
#pragma once

#include "env/boot_env.h"

namespace upd {

// The run's result code: 0 success, a negative refusal, 18 when the boot
// strings could not be committed, or a composed component failure.
// The installed slot is marked incomplete (env/slot_mark.h) on flash before
// its first erase, and the commit that switches to it removes the mark; when
// the mark cannot be stored the run ends with kPlanMarkFailed (0x211)
// before anything is erased.
// In signed mode a bootloader is read whole and its SHA-256 checked once
// more right before its partition is touched, and written from exactly
// those bytes; when they no longer match, the run ends with
// kResultComponentDigest (image/signed_image.h) before that partition is
// erased.
int UPFW_run_update(BootEnv& env, const char* upfw_file);

}  // namespace upd

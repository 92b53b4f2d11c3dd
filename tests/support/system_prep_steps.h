// The step umount_ai_part (engine/system_prep.h) takes when it gives up,
// for tests that call it on its own.
#pragma once

namespace upd {

// Records the files open on the NAND mounts, kills the camera's application
// processes and detaches UBI device 1; always 0.
class Platform;

int kill_app_process(Platform& platform);

}  // namespace upd

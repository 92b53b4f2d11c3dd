// The steps of get_chipinfo and check_ai_upfw (engine/identity.h), for
// tests that call them on their own.
#pragma once

#include "env/boot_env.h"

namespace upd {

// Stores the text as "chipinfo", commits and reads it back; 0 or -1.
int save_chipinfo(BootEnv& env, const char* text);
// Migrates old AI variant codes in place and stores the identity when it
// counts as changed; always 0.
int update_ai_chipinfo(BootEnv& env, char* chipinfo);

}  // namespace upd

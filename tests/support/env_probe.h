// What a load of the boot environment chose, for tests that check it.
#pragma once

#include "env/boot_env.h"
#include "env/env_store.h"
#include "env/env_store_state.h"

namespace upd::test {

// After a successful load: the copy every lookup and commit works on; -1
// when nothing is loaded.
inline int env_current_copy(const BootEnv& env) {
  const env_detail::Store& s = env_detail::state(env);
  return s.loaded ? s.current : -1;
}
// The flag scheme chosen at load (boolean when nothing is loaded).
inline flag_scheme env_scheme(const BootEnv& env) { return env_detail::state(env).scheme; }

}  // namespace upd::test

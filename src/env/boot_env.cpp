#include "env/boot_env.h"

#include "env/env_store_state.h"

namespace upd {

BootEnv::BootEnv(Platform& platform)
    : platform_(platform), store_(std::make_unique<env_detail::Store>()) {}

BootEnv::~BootEnv() = default;

}  // namespace upd

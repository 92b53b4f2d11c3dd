/*
 * Builds a BootEnv; the one-argument form counts flash work in its own counters.
 */
#include "env/boot_env.h"

#include "env/env_store_state.h"

namespace upd {

BootEnv::BootEnv(Platform& platform) : BootEnv(platform, own_counts_) {}

BootEnv::BootEnv(Platform& platform, FlashCounts& counts)
    : platform_(platform), counts_(counts), store_(std::make_unique<env_detail::Store>()) {}

BootEnv::~BootEnv() = default;

}  // namespace upd

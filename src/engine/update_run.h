// The update run: installs an image into the slot that is not running, in
// the run's context (its platform, environment, image file, flash counters
// and watcher).
#pragma once

#include "engine/run_context.h"
#include "engine/update_plan.h"

namespace upd {

// The run's result code: 0 success, a negative refusal, 18 when the boot
// strings could not be committed, or a composed component failure.
// The installed slot is marked incomplete (env/slot_mark.h) on flash before
// its first erase, and the commit that switches to it removes the mark; when
// the mark cannot be stored the run ends with kResultMarkFailed (0x211)
// before anything is erased.
// A bootloader or AI component is read whole by the plan's check and its
// CRC-32 (in signed mode also its SHA-256) checked once more over those
// bytes, which are the ones written; when they no longer match, the run
// ends with kResultImageChanged (signed: kResultComponentDigest,
// image/signed_image.h) before anything is erased.
// An image read from standard input (image/stream_source.h) is read once,
// front to back: no CRC pass of its own before the plan; the components in
// the order of their offsets, each proven against its CRC-32 as it goes by
// (a kernel or root filesystem written as its bytes come, then read back;
// a bootloader or AI component kept in memory; any other dropped); the
// single-copy components written from memory after every slot component,
// right before the switching commit. A stream that fails ends the run with
// kResultStreamBroken, bytes that differ from their CRC-32 with
// kResultStreamChanged, each after a line saying where
// (engine/stream_run.h).
// The run is update_plan_build, update_plan_check and update_plan_run.
int UPFW_run_update(RunContext& ctx, const char* upfw_file);

// Carries out a built and checked plan and nothing else: the components it
// chooses, to the targets it names, from the checked bytes it holds for the
// single-copy ones, left alone where it found them unchanged; then its
// switching commit. Decides nothing again; only the image's header is read
// again before each partition, and must be the plan's. The run's result
// code, as UPFW_run_update.
int update_plan_run(RunContext& ctx, const char* upfw_file, UpdatePlan* plan);

}  // namespace upd

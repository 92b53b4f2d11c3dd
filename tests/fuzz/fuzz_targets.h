// Fuzz targets: the program's parsers and readers run in-process on
// arbitrary input, on a small virtual camera. Each target is a libFuzzer
// program (fuzz_entry.cpp, scripts/fuzz.sh) and its seed and regression
// inputs (corpus/<name>/) are replayed by the unit suite.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/sim_camera.h"

namespace upd::fuzz {

// The camera the targets run on: small partitions (the environment keeps
// its 512 KiB erase blocks), installed as the platform for its lifetime.
class FuzzCamera : public test::SimCamera {
 public:
  FuzzCamera();
};

using FuzzTarget = int (*)(FuzzCamera& cam, const uint8_t* data, size_t size);

// The image file: header reader, listing, verification, extraction.
int fuzz_image(FuzzCamera& cam, const uint8_t* data, size_t size);
// Both environment copies: load, lookup, listing, part table, change and
// commit, and the boot loader's choice.
int fuzz_env(FuzzCamera& cam, const uint8_t* data, size_t size);
// The firmware record text: parse, format, parse again.
int fuzz_fw_record(FuzzCamera& cam, const uint8_t* data, size_t size);
// An argument vector (NUL-separated) for the option scan.
int fuzz_options(FuzzCamera& cam, const uint8_t* data, size_t size);
// The kernel views /proc/cmdline, /proc/mtd and /proc/mounts (separated by
// NUL bytes): running slot, MTD device table, unmounting the AI partition.
int fuzz_kernel_views(FuzzCamera& cam, const uint8_t* data, size_t size);

struct NamedTarget {
  const char* name;  // corpus/<name>, program fuzz_<name>
  FuzzTarget target;
};
constexpr NamedTarget kFuzzTargets[] = {
    {"image", fuzz_image},
    {"env", fuzz_env},
    {"fw_record", fuzz_fw_record},
    {"options", fuzz_options},
    {"kernel_views", fuzz_kernel_views},
};

}  // namespace upd::fuzz

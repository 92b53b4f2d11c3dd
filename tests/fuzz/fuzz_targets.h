// Fuzz targets: the program's parsers and readers run in-process on
// arbitrary input, on a small virtual camera. Each target is a libFuzzer
// program (fuzz_entry.cpp, scripts/fuzz.sh) and its seed and regression
// inputs (corpus/<name>/) are replayed by the unit suite.
//
// Every target checks what must hold for any input (buffers terminated,
// a record that survives formatting, the program's environment store and
// the virtual camera's boot loader agreeing on the same flash) and reports
// a broken check through `violation`: the fuzz programs abort there, so
// libFuzzer keeps the input; the unit suite's replay fails the test.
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

// Reports a broken check of a target. By default it prints `what` on
// standard error and aborts; a handler set here is called instead and the
// target goes on (nullptr: the default again).
using ViolationHandler = void (*)(const char* what);
void set_violation_handler(ViolationHandler handler);
void violation(const char* what);

using FuzzTarget = int (*)(FuzzCamera& cam, const uint8_t* data, size_t size);

// The image file: header reader, listing, verification, extraction.
int fuzz_image(FuzzCamera& cam, const uint8_t* data, size_t size);
// Both environment copies: load, lookup, listing, part table, change and
// commit, each compared with the virtual camera's boot loader reading the
// same flash (the copy chosen, the values of the variables, the copies a
// commit leaves).
int fuzz_env(FuzzCamera& cam, const uint8_t* data, size_t size);
// The firmware record text: parse, format, parse again.
int fuzz_fw_record(FuzzCamera& cam, const uint8_t* data, size_t size);
// An argument vector (NUL-separated) for the option scan.
int fuzz_options(FuzzCamera& cam, const uint8_t* data, size_t size);
// The kernel views /proc/cmdline, /proc/mtd and /proc/mounts (separated by
// NUL bytes): running slot, MTD device table, unmounting the AI partition.
int fuzz_kernel_views(FuzzCamera& cam, const uint8_t* data, size_t size);
// A signed image's trailer and the key parsers: the input is an image file
// checked in signed mode against one installed key (and its listing line),
// and the same bytes as a public and a private key file.
int fuzz_signature(FuzzCamera& cam, const uint8_t* data, size_t size);

// The --json document: the input's texts (paths, messages; the first byte
// says how many, each ended by NUL) and its rest as the environment's data
// area; the document must parse as JSON and its strings read back as the
// bytes they show.
int fuzz_json(FuzzCamera& cam, const uint8_t* data, size_t size);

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
    {"signature", fuzz_signature},
    {"json", fuzz_json},
};

}  // namespace upd::fuzz

// Read-back verification: reads a partition just written by the NAND writer
// back with the same bad-block decisions, compares the CRC-32 of exactly the
// component's bytes with the image's, and only then records the partition's
// new firmware in the boot environment.
#pragma once

#include <cstdint>

#include "engine/nand_writer.h"
#include "env/boot_env.h"
#include "env/fw_records.h"

namespace upd {

// Verifies the partition of `job` against `expected_crc` and, when it
// matches, sets the record of `job->part_name` in `table` (name, size,
// version, date) and commits it. 0 on success, otherwise:
//   2 device cannot be opened, 3 geometry request failed, 4 geometry not
//   accepted, 8 bad-block query failed, 12 page read failed, 13 device end
//   reached with data left, 14 CRC differs, 15 part_name is not a partition
//   name, 17 committing the record failed, kVerifyDigestMismatch (19) the
//   SHA-256 of the component's bytes on flash differs from
//   `expected_sha256` (signed mode only; nullptr: not checked; checked
//   before the CRC).
int nand_flash_check_file(BootEnv& env, const write_job* job, uint32_t expected_crc,
                          part_table* table, const uint8_t* expected_sha256 = nullptr);

}  // namespace upd

// Read-back verification: reads a partition just written by the NAND writer
// back with the same bad-block decisions, compares the CRC-32 of exactly the
// component's bytes with the image's, and only then records the partition's
// new firmware in the run's boot environment. Platform, watcher and
// environment are those of the run's context.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/nand_writer.h"
#include "engine/run_context.h"
#include "env/fw_records.h"

namespace upd {

// The firmware record the verifier sets for `part_name`: the index of the
// partition name equal to its first 31 characters, or -1.
int verify_record_index(const char* part_name);
// The record of partition `index` after a verified write of `job`: its
// partition's name, the job's size, version and date; the rest of `record`
// stays.
void verify_record_after(const write_job& job, int index, part_info* record);

// Where the verifier puts the record of a partition it found intact.
enum class RecordStore {
  commit,      // into `table` and the environment, committed (flprog_set_part_info)
  table_only,  // into `table` only: the caller puts it into the environment
};

// Verifies the partition of `job` against `expected_crc` and, when it
// matches, sets the record of `job->part_name` in `table` (name, size,
// version, date) and, as `store` says, commits it. 0 on success, otherwise:
//   2 device cannot be opened, 3 geometry request failed, 4 geometry not
//   accepted, 8 bad-block query failed, 12 page read failed, 13 device end
//   reached with data left, 14 CRC differs, 15 part_name is not a partition
//   name, 17 committing the record failed, kVerifyDigestMismatch (19) the
//   SHA-256 of the component's bytes on flash differs from
//   `expected_sha256` (signed mode only; nullptr: not checked; checked
//   before the CRC).
int nand_flash_check_file(RunContext& ctx, const write_job* job, uint32_t expected_crc,
                          part_table* table, const uint8_t* expected_sha256 = nullptr,
                          RecordStore store = RecordStore::commit);

// The verifier's end for a partition already read, with the verifier's
// bad-block decisions, and found to hold exactly the component whose CRC-32
// is `expected_crc` (bytes whose CRC, and in signed mode SHA-256, were
// checked): the bad erase blocks that reading skipped (`bad_blocks`, block
// starts) are reported as the verifier's own reading reports them, then
// the length and CRC lines, the record and its commit follow as in
// nand_flash_check_file. 0, 15 or 17.
int nand_flash_check_read(RunContext& ctx, const write_job* job, uint32_t expected_crc,
                          part_table* table, const std::vector<uint64_t>& bad_blocks,
                          RecordStore store = RecordStore::commit);

}  // namespace upd

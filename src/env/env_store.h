// The U-Boot boot environment, kept in two copies on two MTD partitions.
//
// On-flash image of one copy (at the copy's offset in its device):
//   offset  size            field
//        0     4            CRC-32 of the data area, little-endian
//        4     1            flag byte (flag scheme below)
//        5     size - 5     data area: entries "name=value\0" in storage
//                           order, ended by an empty entry (two NULs in a
//                           row); the CRC covers the whole data area, the
//                           bytes after the list's end included
//
// Flag schemes, chosen at load from the flash type of both devices:
//   NOR (type 3, both): boolean, 1 = active copy, 0 = obsolete copy;
//   NAND (type 4, both): counter, +1 (mod 256) per write, higher is newer,
//   0 counts as newer than 255.
//
// The store is process-wide state: hs_env_load() reads both copies and
// chooses the current one; lookups and changes work on it until
// hs_env_release(), which also returns the store to its initial state (so
// tests start clean). After a failed load, lookups find nothing, the
// listing fails and every change fails with -1 without touching flash.
#pragma once

#include <cstdint>

namespace upd {

constexpr uint32_t kEnvCopySize = 0x40000;    // bytes of one copy's image
constexpr uint32_t kEnvEraseSize = 0x80000;   // erase block size of the env devices
constexpr uint32_t kEnvHeaderSize = 5;        // CRC + flag byte
constexpr uint8_t kEnvFlagActive = 1;
constexpr uint8_t kEnvFlagObsolete = 0;

// Loads both copies and chooses the current one. 0 (also when the default
// environment stands in), -1 after its message on failure.
int hs_env_load();
// Frees the image and resets the store; always 0.
int hs_env_release();
// Bytes of the current copy's data area (copy size - 5).
uint32_t env_data_size();

// The value of the first entry named `name`, or nullptr. A view into the
// image, valid until the next change or hs_env_release().
const char* hs_getenv(const char* name);
// Prints every entry as "name=value\n"; 0, or -1 when the list is not
// terminated (or no environment is loaded).
int hs_printenv();

// Replaces or adds the variable in memory only. 0, or -1 after its message
// (list not terminated, overflow: then the old definition stays).
int env_put(const char* name, const char* value);
// Recomputes the CRC and writes the image to both copies. 0 or -1.
int env_commit();
// env_put + env_commit: 0 when stored and committed, -1 otherwise.
int hs_setenv(const char* name, const char* value);

}  // namespace upd

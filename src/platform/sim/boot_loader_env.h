// The boot loader's view of the boot environment, as the virtual camera
// plays it: check a copy, choose between the two copies, look a variable
// up, and lay out a copy. It reads and writes bytes only (no device, no
// platform) and stands on its own: the camera's boot, the camera builder
// and the tests' boot verdicts use it to judge what the program left on
// flash, so it shares no code with the program's environment store.
//
// One copy, as the boot loader reads it from the start of its device:
//   bytes 0..3   CRC-32 (reflected, polynomial 0xEDB88320) of bytes
//                5..0x3FFFF, least significant byte first
//   byte  4      flag: NAND devices count writes (newer is higher, 0 beats
//                255); NOR devices mark the live copy 1 and the stale one 0
//   bytes 5..    "name=value" texts, each ended by a NUL, until an empty
//                text (so two NULs end the list); the rest is filler that
//                the CRC still covers
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace upd::bootenv {

constexpr size_t kCopyBytes = 256 * 1024;
constexpr size_t kFlagAt = 4;
constexpr size_t kTextAt = 5;
static_assert(kCopyBytes == 0x40000 && kTextAt == kFlagAt + 1);

// MTD types of the environment devices.
constexpr uint8_t kNor = 3;
constexpr uint8_t kNand = 4;

// What the boot loader makes of one copy's bytes.
struct Copy {
  bool crc_ok = false;               // stored CRC equals the computed one
  uint8_t flag = 0;
  std::vector<std::string> entries;  // whole "name=value" texts, in order
  bool ended = false;                // the empty text was found in bounds
};

// Reads a copy from the first kCopyBytes of `bytes` (missing bytes count
// as erased, 0xFF). Never reads past `size`.
Copy read_copy(const uint8_t* bytes, size_t size);
Copy read_copy(const std::string& bytes);

// The CRC-32 as the boot loader computes it (starting value 0).
uint32_t crc(const uint8_t* bytes, size_t size);

// Which copy the boot loader takes: 0 or 1; -1 when neither has a good
// CRC (it boots with its built-in environment); -2 when the two devices
// are not both NAND or both NOR.
int choose(const Copy& first, uint8_t first_type, const Copy& second, uint8_t second_type);

// The value of the first entry called `name`, if any.
std::optional<std::string> value_of(const std::vector<std::string>& entries,
                                    const std::string& name);

// The boot loader's built-in environment, entry by entry.
const std::vector<std::string>& builtin_entries();

// The entries the boot loader runs with: the chosen copy's, or the
// built-in ones when `choice` is -1 (empty for any other failure).
std::vector<std::string> booted_entries(const Copy& first, const Copy& second, int choice);

// A whole copy (kCopyBytes): the entries, the empty text, zero filler, the
// flag and the CRC. Nothing when an entry is empty, holds a NUL or no "=",
// or they do not fit.
std::optional<std::string> make_copy(const std::vector<std::string>& entries, uint8_t flag);

// The text of a firmware record as the boot loader's scripts keep it:
// "name:NAME\tver:0x%08x\tsize:%u\tdate:0x%08x " (version before size), and
// the variable "NAME=<that text>".
std::string record_text(const std::string& name, uint32_t version, uint32_t size, uint32_t date);
std::string record_entry(const std::string& name, uint32_t version, uint32_t size, uint32_t date);

// ---- Booting: the boot count and the command shell ----------------------
//
// When "upgrade_available" is "1", every boot adds one to "bootcount" and
// saves the environment; once bootcount exceeds "bootlimit" (a positive
// decimal number; otherwise there is no limit) the boot loader runs
// "altbootcmd" instead of "bootcmd". Its shell: commands separated by ';',
// "${name}" replaced by the variable's value (nothing when unset), and
// "setenv NAME VALUE..." setting NAME to the words joined by single blanks
// ("setenv NAME" alone removes it); every other command (reading the kernel,
// starting it) changes no variable. The model runs only altbootcmd through
// that shell; with bootcmd the kernel gets "bootargs" as stored.

// Sets `name` to `value` in the entries (the first entry of that name, or a
// new one at the end).
void set_value(std::vector<std::string>* entries, const std::string& name,
               const std::string& value);

// Runs `script` in the shell above on `entries`.
void run_script(const std::string& script, std::vector<std::string>* entries);

// One boot's decisions, on the entries the boot loader runs with.
struct BootRun {
  bool counted = false;              // bootcount was raised: the entries are saved
  bool alternative = false;          // altbootcmd ran instead of bootcmd
  std::vector<std::string> saved;    // the entries saved (when counted)
  std::string bootargs;              // the kernel's command line after the command ran
};
BootRun boot_once(const std::vector<std::string>& entries);

// The slot (1 or 2) a kernel command line boots: the digit after the first
// "ubi.mtd=fs"; -1 when there is none.
int booted_slot(const std::string& bootargs);

}  // namespace upd::bootenv

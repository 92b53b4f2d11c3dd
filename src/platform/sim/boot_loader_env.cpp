/*
 * Models how the boot loader reads and chooses between the two environment copies and what one
 * boot does with the chosen entries. crc and read_copy turn raw bytes into a Copy, choose picks a
 * copy from both CRC results and flags, and booted_entries turns that choice into an entry list.
 * boot_once raises the boot count and may run altbootcmd through run_script, expand and words_of
 * before it reads bootargs. make_copy is the inverse of read_copy: its output reads back with
 * crc_ok, ended and the same entries.
 */
#include "platform/sim/boot_loader_env.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace upd::bootenv {
namespace {

// Byte-at-a-time table of the reflected polynomial, built once.
std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t r = n;
    for (int bit = 0; bit < 8; ++bit) r = (r >> 1) ^ ((r & 1u) ? 0xEDB88320u : 0u);
    t[n] = r;
  }
  return t;
}

uint32_t stored_crc(const std::string& copy) {
  uint32_t v = 0;
  // The four CRC bytes are stored least significant first, so they are assembled from byte 3 down:
  // bytes 78 56 34 12 give 0x12345678.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(copy[static_cast<size_t>(i)]);
  return v;
}

// Copy 1 is newer than copy 0 by the write counters of NAND devices.
bool second_counter_newer(uint8_t first, uint8_t second) {
  // Traces: 255 then 0 gives true, 0 then 255 gives false, and 254 then 255 falls through to 255 >
  // 254 and gives true. Equal counters give false, so copy 0 wins ties.
  if (first == 255 || second == 255) {
    // Only the step from 255 to 0 wraps.
    if (first == 255 && second == 0) return true;
    if (first == 0 && second == 255) return false;
  }
  return second > first;
}

// The copy taken by the live/stale flags of NOR devices.
int by_live_flag(uint8_t first, uint8_t second) {
  const bool first_live = first == 1, second_live = second == 1;
  const bool first_stale = first == 0, second_stale = second == 0;
  if (first_live && second_stale) return 0;
  if (first_stale && second_live) return 1;
  if (first == second) return 0;
  // A flag byte still erased (0xFF) is taken for a live copy.
  if (first == 0xFF) return 0;
  // Reached only when the flags differ and are not a clean 1/0 pair. For flags 1 and 0xFF this
  // returns 1, the erased copy; a mix such as 2 and 3 keeps copy 0.
  if (second == 0xFF) return 1;
  return 0;
}

}  // namespace

uint32_t crc(const uint8_t* bytes, size_t size) {
  static const std::array<uint32_t, 256> table = make_table();
  // Starting from all ones and inverting at the end matches zlib's crc32 with initial value 0, as
  // the tests check.
  uint32_t r = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) r = table[(r ^ bytes[i]) & 0xFFu] ^ (r >> 8);
  return ~r;
}

Copy read_copy(const uint8_t* bytes, size_t size) {
  // Padding with 0xFF makes short input read as erased flash. An empty string yields flag 0xFF and
  // a CRC mismatch, and input past kCopyBytes is ignored.
  std::string copy(kCopyBytes, '\xFF');
  for (size_t i = 0; i < size && i < kCopyBytes; ++i) copy[i] = static_cast<char>(bytes[i]);
  Copy c;
  c.flag = static_cast<uint8_t>(copy[kFlagAt]);
  // The sum runs from byte 5 to the copy's end, so filler after the list counts but the flag byte
  // does not.
  c.crc_ok = stored_crc(copy) ==
             crc(reinterpret_cast<const uint8_t*>(copy.data()) + kTextAt, kCopyBytes - kTextAt);
  size_t at = kTextAt;
  while (at < kCopyBytes) {
    // An empty text at the current position terminates the list, so two NULs in a row end it.
    if (copy[at] == '\0') {
      c.ended = true;
      break;
    }
    const size_t end = copy.find('\0', at);
    // A last text with no NUL before the copy's end is dropped, and ended stays false.
    if (end == std::string::npos) break;  // runs off the copy: not an entry
    c.entries.push_back(copy.substr(at, end - at));
    at = end + 1;
  }
  return c;
}

Copy read_copy(const std::string& bytes) {
  return read_copy(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

int choose(const Copy& first, uint8_t first_type, const Copy& second, uint8_t second_type) {
  const bool nand = first_type == kNand && second_type == kNand;
  const bool nor = first_type == kNor && second_type == kNor;
  if (!nand && !nor) return -2;
  if (!first.crc_ok && !second.crc_ok) return -1;
  if (first.crc_ok != second.crc_ok) return first.crc_ok ? 0 : 1;
  if (nor) return by_live_flag(first.flag, second.flag);
  return second_counter_newer(first.flag, second.flag) ? 1 : 0;
}

std::optional<std::string> value_of(const std::vector<std::string>& entries,
                                    const std::string& name) {
  const std::string prefix = name + "=";
  for (const std::string& e : entries) {
    // The prefix includes "=", so "boot" does not match "bootargs=..." while an empty name matches
    // an entry beginning with "=".
    if (e.size() >= prefix.size() && e.compare(0, prefix.size(), prefix) == 0) {
      return e.substr(prefix.size());
    }
  }
  return std::nullopt;
}

const std::vector<std::string>& builtin_entries() {
  static const std::vector<std::string> entries = {
      "bootcmd=bootp; setenv bootargs root=/dev/nfs nfsroot=${serverip}:${rootpath} "
      "ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm",
      "bootdelay=5",
      "baudrate=115200",
  };
  return entries;
}

std::vector<std::string> booted_entries(const Copy& first, const Copy& second, int choice) {
  if (choice == 0) return first.entries;
  if (choice == 1) return second.entries;
  if (choice == -1) return builtin_entries();
  return {};
}

std::optional<std::string> make_copy(const std::vector<std::string>& entries, uint8_t flag) {
  std::string text;
  for (const std::string& e : entries) {
    // Each text must come back from read_copy as one entry: an empty text would end the list
    // early, and an embedded NUL would split it.
    if (e.empty() || e.find('=') == std::string::npos || e.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    text += e;
    text += '\0';
  }
  text += '\0';
  // The list and its closing NUL must fit after byte 5. For {"a=1","b="} the text is
  // "a=1\0b=\0\0", nine bytes, and a single entry may be at most 0x40000 - 7 bytes.
  if (text.size() > kCopyBytes - kTextAt) return std::nullopt;
  std::string copy(kCopyBytes, '\0');
  copy.replace(kTextAt, text.size(), text);
  copy[kFlagAt] = static_cast<char>(flag);
  const uint32_t sum =
      crc(reinterpret_cast<const uint8_t*>(copy.data()) + kTextAt, kCopyBytes - kTextAt);
  // The flag was written already but lies outside the summed range. The bytes go least significant
  // first to match stored_crc.
  for (size_t i = 0; i < 4; ++i) copy[i] = static_cast<char>((sum >> (8 * i)) & 0xFFu);
  return copy;
}

std::string record_text(const std::string& name, uint32_t version, uint32_t size, uint32_t date) {
  char numbers[64];
  // The formatted numbers take at most 48 characters, so the 64-byte buffer holds them whole.
  std::snprintf(numbers, sizeof numbers, "\tver:0x%08x\tsize:%u\tdate:0x%08x ", version, size, date);
  return "name:" + name + numbers;
}

std::string record_entry(const std::string& name, uint32_t version, uint32_t size, uint32_t date) {
  return name + "=" + record_text(name, version, size, date);
}

namespace {

// A decimal number, as the boot loader reads its counters; 0 for text
// that is no number.
unsigned long decimal_value(const std::optional<std::string>& text) {
  // More than nine digits gives 0, which keeps v * 10 in range and makes such a bootlimit mean no
  // limit.
  if (!text || text->empty() || text->size() > 9) return 0;
  unsigned long v = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  return v;
}

// "${name}" replaced by the value of name (nothing when unset).
std::string expand(const std::string& command, const std::vector<std::string>& entries) {
  std::string out;
  size_t at = 0;
  while (at < command.size()) {
    const size_t open = command.find("${", at);
    // close is only searched after a "${" is found. If either is missing, the rest is copied as it
    // stands, so "a${b" stays "a${b"; with a=1, "x${a}${z}" becomes "x1".
    const size_t close = open == std::string::npos ? open : command.find('}', open);
    if (close == std::string::npos) {
      out += command.substr(at);
      break;
    }
    out += command.substr(at, open - at);
    out += value_of(entries, command.substr(open + 2, close - open - 2)).value_or("");
    at = close + 1;
  }
  return out;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = text.find_first_not_of(" \t", at);
    if (start == std::string::npos) break;
    const size_t end = std::min(text.find_first_of(" \t", start), text.size());
    words.push_back(text.substr(start, end - start));
    at = end;
  }
  return words;
}

}  // namespace

void set_value(std::vector<std::string>* entries, const std::string& name,
               const std::string& value) {
  const std::string prefix = name + "=";
  for (std::string& e : *entries) {
    if (e.compare(0, prefix.size(), prefix) == 0) {
      e = prefix + value;
      return;
    }
  }
  entries->push_back(prefix + value);
}

void run_script(const std::string& script, std::vector<std::string>* entries) {
  size_t at = 0;
  // The loop test is <= so the segment after the last ';' runs too, even when it is empty. at =
  // end + 1 then passes size and ends the loop.
  while (at <= script.size()) {
    const size_t end = std::min(script.find(';', at), script.size());
    const std::vector<std::string> words = words_of(expand(script.substr(at, end - at), *entries));
    at = end + 1;
    if (words.size() < 2 || words[0] != "setenv") continue;
    if (words.size() == 2) {
      const std::string prefix = words[1] + "=";
      for (auto it = entries->begin(); it != entries->end(); ++it) {
        if (it->compare(0, prefix.size(), prefix) == 0) {
          entries->erase(it);
          break;
        }
      }
      continue;
    }
    std::string value = words[2];
    for (size_t i = 3; i < words.size(); ++i) value += " " + words[i];
    set_value(entries, words[1], value);
  }
}

BootRun boot_once(const std::vector<std::string>& entries) {
  BootRun run;
  std::vector<std::string> env = entries;
  if (value_of(env, "upgrade_available").value_or("") == "1") {
    const unsigned long count = decimal_value(value_of(env, "bootcount")) + 1;
    set_value(&env, "bootcount", std::to_string(count));
    run.counted = true;
    // saved is taken before altbootcmd runs, so it holds the raised bootcount but none of the
    // script's setenv changes.
    run.saved = env;
    const unsigned long limit = decimal_value(value_of(env, "bootlimit"));
    // Example: bootcount 3 and bootlimit 3 give count 4 > 3, so the alternative runs. An unset or
    // non-numeric bootlimit reads as 0 and never triggers it.
    run.alternative = limit > 0 && count > limit;
  }
  // bootcmd itself is not interpreted: the kernel gets "bootargs" as stored.
  if (run.alternative) run_script(value_of(env, "altbootcmd").value_or(""), &env);
  run.bootargs = value_of(env, "bootargs").value_or("");
  return run;
}

int booted_slot(const std::string& bootargs) {
  const size_t at = bootargs.find("ubi.mtd=fs");
  // The pattern is 10 characters long, so at + 10 is the digit, and the check keeps that index
  // inside the string. "ubi.mtd=fs1 " gives 1 and "ubi.mtd=fs3" gives -1.
  if (at == std::string::npos || at + 10 >= bootargs.size()) return -1;
  const char digit = bootargs[at + 10];
  return digit == '1' ? 1 : digit == '2' ? 2 : -1;
}

}  // namespace upd::bootenv

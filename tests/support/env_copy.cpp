/*
 * Turns a boot environment copy in raw device bytes into an EnvCopy, and compares two entry lists
 * variable by variable. parse_env_copy reads the copy with bootenv::read_copy only when the bytes
 * can hold a whole copy. get looks names up with bootenv::value_of. entry_changes maps each list
 * from name to value and reports added, changed and removed names.
 */
#include "support/env_copy.h"

#include <map>

#include "platform/sim/boot_loader_env.h"

namespace upd::test {

std::string EnvCopy::get(const std::string& name) const {
  return bootenv::value_of(entries, name).value_or("<unset>");
}

EnvCopy parse_env_copy(const std::string& dev) {
  EnvCopy c;
  // A device shorter than one copy gives the default EnvCopy: not valid, flag 0, no entries.
  if (dev.size() < bootenv::kCopyBytes) return c;
  const bootenv::Copy copy = bootenv::read_copy(dev);
  c.valid = copy.crc_ok;
  c.flag = copy.flag;
  c.entries = copy.entries;
  return c;
}

std::set<EntryChange> entry_changes(const std::vector<std::string>& before,
                                    const std::vector<std::string>& after) {
  auto values = [](const std::vector<std::string>& entries) {
    std::map<std::string, std::string> m;
    // emplace keeps the first entry of a name and ignores later ones. The split is at the first
    // '=', so "a=b=c" gives name "a" and value "b=c".
    for (const std::string& e : entries) m.emplace(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
    return m;
  };
  const auto b = values(before), a = values(after);
  std::set<EntryChange> out;
  for (const auto& [name, value] : a) {
    const auto it = b.find(name);
    if (it == b.end()) out.insert({name, "<none>", value});
    else if (it->second != value) out.insert({name, it->second, value});
  }
  for (const auto& [name, value] : b) {
    if (!a.count(name)) out.insert({name, value, "<none>"});
  }
  return out;
}

}  // namespace upd::test

// Reading boot environment copies straight from device bytes, as the boot
// loader would, to check what a run left on flash.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace upd::test {

struct EnvCopy {
  bool valid = false;                // CRC matches the data area
  uint8_t flag = 0;                  // flag byte
  std::vector<std::string> entries;  // "name=value", in storage order
  // The value of the first entry named `name`, or "<unset>".
  std::string get(const std::string& name) const;
};

// The copy at the start of the device bytes `dev`.
EnvCopy parse_env_copy(const std::string& dev);

// One variable's change between two lists of entries: (name, old, new),
// "<none>" for a variable that is not there.
using EntryChange = std::tuple<std::string, std::string, std::string>;
// Every change from `before` to `after` ("name=value" entries, the first
// entry of a name counting).
std::set<EntryChange> entry_changes(const std::vector<std::string>& before,
                                    const std::vector<std::string>& after);

}  // namespace upd::test

// Reading boot environment copies straight from device bytes, as the boot
// loader would, to check what a run left on flash.
#pragma once

#include <cstdint>
#include <string>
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

}  // namespace upd::test

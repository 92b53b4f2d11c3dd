#include "support/env_copy.h"

#include "platform/sim/boot_loader_env.h"

namespace upd::test {

std::string EnvCopy::get(const std::string& name) const {
  return bootenv::value_of(entries, name).value_or("<unset>");
}

EnvCopy parse_env_copy(const std::string& dev) {
  EnvCopy c;
  if (dev.size() < bootenv::kCopyBytes) return c;
  const bootenv::Copy copy = bootenv::read_copy(dev);
  c.valid = copy.crc_ok;
  c.flag = copy.flag;
  c.entries = copy.entries;
  return c;
}

}  // namespace upd::test

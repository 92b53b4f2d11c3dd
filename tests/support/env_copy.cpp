#include "support/env_copy.h"

#include "common/crc32.h"
#include "env/env_store.h"

namespace upd::test {

std::string EnvCopy::get(const std::string& name) const {
  for (const std::string& e : entries)
    if (e.compare(0, name.size() + 1, name + "=") == 0) return e.substr(name.size() + 1);
  return "<unset>";
}

EnvCopy parse_env_copy(const std::string& dev) {
  EnvCopy c;
  if (dev.size() < kEnvCopySize) return c;
  const auto* p = reinterpret_cast<const unsigned char*>(dev.data());
  const uint32_t stored = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                          uint32_t{p[3]} << 24;
  const size_t data_size = kEnvCopySize - kEnvHeaderSize;
  c.valid = crc32(0, p + kEnvHeaderSize, data_size) == stored;
  c.flag = p[4];
  size_t pos = kEnvHeaderSize;
  const size_t end = kEnvCopySize;
  while (pos < end && dev[pos] != '\0') {
    const size_t nul = dev.find('\0', pos);
    if (nul == std::string::npos || nul >= end) break;
    c.entries.push_back(dev.substr(pos, nul - pos));
    pos = nul + 1;
  }
  return c;
}

}  // namespace upd::test

/*
 * Writes text and errno's description to standard error, leaving errno as it was.
 */
#include "common/report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace upd {

void print_sys_error(const char* text) {
  const int err = errno;
  std::fprintf(stderr, "%s: %s\n", text, std::strerror(err));
  errno = err;
}

}  // namespace upd

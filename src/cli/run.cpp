#include "cli/run.h"

#include <cstdio>

namespace upd {

int update_main(int, char**) {
  std::fprintf(stderr, "update: not built yet\n");
  return 255;
}

}  // namespace upd

#include "image/verify.h"

#include <cstdio>
#include <cstdint>

#include "common/crc32.h"
#include "common/report.h"
#include "common/run_events.h"
#include "image/header_info.h"
#include "platform/platform.h"

namespace upd {

namespace {
constexpr uint32_t kPieceSize = 1024;
}  // namespace

int check_img_crc(const char* upfw_file) {
  img_header header;
  int fd = -1;
  if (image_open_header(upfw_file, &header, &fd) != 0) return -1;
  Platform& p = platform();

  uint8_t piece[kPieceSize];
  for (const img_entry& e : header.entries) {
    if (e.name[0] == '\0' || !img_entry_has_data(e)) continue;
    print_img_entry(e, true, true);
    char name[kImgNameSize + 1] = {};
    std::snprintf(name, sizeof name, "%.*s", static_cast<int>(kImgNameSize), e.name);
    WatchedPhase phase(RunPhase::verify, name, e.size);

    if (p.seek(fd, e.offset, SEEK_SET) < 0) {
      print_sys_error("lseek output imager");
      p.close(fd);
      return -1;
    }
    uint32_t crc = 0;
    uint32_t done = 0;
    while (done < e.size) {
      const uint32_t want = e.size - done < kPieceSize ? e.size - done : kPieceSize;
      if (!image_read_exact(fd, piece, want)) {
        p.close(fd);
        return -1;
      }
      crc = crc32(crc, piece, want);
      done += want;
      phase.advance(done);
    }
    if (crc != e.crc32) {
      std::fprintf(stderr, "check_img_crc %.*s failed\n", static_cast<int>(kImgNameSize), e.name);
      p.close(fd);
      return -1;
    }
  }
  p.close(fd);
  return 0;
}

}  // namespace upd

#include "image/verify.h"

#include <cstdio>
#include <cstdint>
#include <optional>

#include "common/crc32.h"
#include "common/report.h"
#include "common/run_events.h"
#include "image/header_info.h"
#include "image/signed_image.h"
#include "platform/platform.h"

namespace upd {

namespace {

constexpr uint32_t kPieceSize = 1024;

// The pass over the components of `header` on the open image `fd`, with the
// SHA-256 of the components of `manifest` (nullptr: none) folded in.
int crc_pass(Platform& p, int fd, const img_header& header, const Manifest* manifest,
             RunWatcher* watcher) {
  uint8_t piece[kPieceSize];
  for (int i = 0; i < kImgEntryCount; ++i) {
    const img_entry& e = header.entries[i];
    const ManifestEntry* signed_entry = manifest != nullptr ? manifest_entry(*manifest, i) : nullptr;
    const bool named = e.name[0] != '\0' && img_entry_has_data(e);
    if (!named && signed_entry == nullptr) continue;
    char name[kImgNameSize + 1] = {};
    std::snprintf(name, sizeof name, "%.*s", static_cast<int>(kImgNameSize), e.name);
    std::optional<WatchedPhase> phase;
    if (named) {
      print_img_entry(e, true, true);
      phase.emplace(watcher, RunPhase::verify, name, e.size);
    }

    if (p.seek(fd, e.offset, SEEK_SET) < 0) {
      print_sys_error("lseek output imager");
      return -1;
    }
    uint32_t crc = 0;
    Sha256 digest;
    uint32_t done = 0;
    while (done < e.size) {
      const uint32_t want = e.size - done < kPieceSize ? e.size - done : kPieceSize;
      if (!image_read_exact(p, fd, piece, want)) return -1;
      crc = crc32(crc, piece, want);
      if (signed_entry != nullptr) digest.update(piece, want);
      done += want;
      if (phase) phase->advance(done);
    }
    if (signed_entry != nullptr && component_digest_refused(&digest, *signed_entry)) {
      return kResultComponentDigest;
    }
    if (named && crc != e.crc32) {
      std::fprintf(stderr, "check_img_crc %.*s failed\n", static_cast<int>(kImgNameSize), e.name);
      return -1;
    }
  }
  return 0;
}

}  // namespace

int check_img_crc(ImageFile& image, const char* upfw_file) {
  img_header header;
  return check_img_crc(image, upfw_file, &header, nullptr);
}

int check_img_crc(ImageFile& image, const char* upfw_file, img_header* header_out,
                  RunWatcher* watcher) {
  img_header& header = *header_out;
  int fd = -1;
  if (image_open_header(image, upfw_file, &header, &fd) != 0) return -1;
  const int r = crc_pass(image.platform(), fd, header, nullptr, watcher);
  image.close(fd);
  return r;
}

int check_img_crc_signed(Platform& platform, int fd, const img_header& header,
                         const Manifest& manifest, RunWatcher* watcher) {
  return crc_pass(platform, fd, header, &manifest, watcher);
}

}  // namespace upd

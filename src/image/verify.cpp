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

// Reads component `e` from `image` in pieces, its CRC-32 into *crc and,
// with `signed_entry`, its SHA-256 compared with the entry's. 0, -1 after a
// file error, or kResultComponentDigest after its line.
int read_component(ImageSource& image, const img_entry& e, const ManifestEntry* signed_entry,
                   std::optional<WatchedPhase>& phase, uint32_t* crc) {
  uint8_t piece[kPieceSize];
  if (image.seek(e.offset) < 0) {
    print_sys_error("lseek output imager");
    return -1;
  }
  Sha256 digest;
  uint32_t done = 0;
  while (done < e.size) {
    const uint32_t want = e.size - done < kPieceSize ? e.size - done : kPieceSize;
    if (!image_read_exact(image, piece, want)) return -1;
    *crc = crc32(*crc, piece, want);
    if (signed_entry != nullptr) digest.update(piece, want);
    done += want;
    if (phase) phase->advance(done);
  }
  if (signed_entry != nullptr && component_digest_refused(&digest, *signed_entry)) {
    return kResultComponentDigest;
  }
  return 0;
}

// A component proven before, not read again: its pieces watched as a read
// would have gone, its CRC-32 the proving pass's.
void proven_component(const img_entry& e, uint32_t proven_crc, std::optional<WatchedPhase>& phase,
                      uint32_t* crc) {
  for (uint32_t done = 0; done < e.size;) {
    done += e.size - done < kPieceSize ? e.size - done : kPieceSize;
    if (phase) phase->advance(done);
  }
  *crc = proven_crc;
}

// The pass over the components of `header` in `image`, with the SHA-256 of
// the components of `manifest` (nullptr: none) folded in, the components in
// `proven` (nullptr: none) taken as proven.
int crc_pass(ImageSource& image, const img_header& header, const Manifest* manifest,
             const ProvenComponents* proven, RunWatcher* watcher) {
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
    uint32_t crc = 0;
    if (signed_entry != nullptr && proven != nullptr && proven->proven[i]) {
      proven_component(e, proven->crc32[i], phase, &crc);
    } else if (const int r = read_component(image, e, signed_entry, phase, &crc); r != 0) {
      return r;
    }
    if (named && crc != e.crc32) {
      std::fprintf(stderr, "check_img_crc %.*s failed\n", static_cast<int>(kImgNameSize), e.name);
      return -1;
    }
  }
  return 0;
}

}  // namespace

int check_img_crc(UpdateImage& image, const char* upfw_file) {
  img_header header;
  return check_img_crc(image, upfw_file, &header, nullptr);
}

int check_img_crc(UpdateImage& image, const char* upfw_file, img_header* header_out,
                  RunWatcher* watcher) {
  ImageUse use(image, upfw_file);
  if (image_read_header(use, upfw_file, header_out) != 0) return -1;
  return crc_pass(use.source(), *header_out, nullptr, nullptr, watcher);
}

int check_img_crc_signed(ImageSource& image, const img_header& header, const Manifest& manifest,
                         const ProvenComponents* proven, RunWatcher* watcher) {
  return crc_pass(image, header, &manifest, proven, watcher);
}

}  // namespace upd

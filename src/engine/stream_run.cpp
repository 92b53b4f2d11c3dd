/*
 * Turns stream troubles into run results and checks, before anything is read, that an image's
 * components can come in one forward pass. Each failing result is printed to standard error before
 * kResultStreamBroken or kResultStreamChanged is returned. The digest check falls back on the
 * changed result. The layout check orders the components that carry bytes by their offsets and
 * walks them from the end of the header.
 */
#include "engine/stream_run.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "common/result_codes.h"

namespace upd {

int stream_failure_result(UpdateImage& image) {
  if (image.stream() != nullptr) print_stream_failure(*image.stream());
  return kResultStreamBroken;
}

int stream_changed_result(UpdateImage& image, int index, const char* check) {
  const uint64_t came = image.stream() != nullptr ? image.stream()->received() : 0;
  std::fprintf(stderr,
               "Image stream from standard input: the %s differs from its %s (%" PRIu64
               " bytes came)\n",
               stream_component_word(index), check, came);
  return kResultStreamChanged;
}

int stream_digest_result(UpdateImage& image, const Manifest& manifest, int index) {
  const ManifestEntry* entry = manifest_entry(manifest, index);
  if (entry == nullptr) return 0;
  const StreamImageSource* stream = image.stream();
  // With no stream at all, the component counts as changed.
  if (stream != nullptr && stream->component_digest_is(index, entry->sha256)) return 0;
  return stream_changed_result(image, index, kStreamDigestCheck);
}

int stream_component_order(const img_header& header, int order[kImgEntryCount]) {
  int n = 0;
  for (int i = 0; i < kImgEntryCount; ++i) {
    if (header.entries[i].size > 0) order[n++] = i;
  }
  // The sort is stable, so two components at the same offset stay in index order, and the second
  // is then caught as overlapping.
  std::stable_sort(order, order + n, [&](int a, int b) {
    return header.entries[a].offset < header.entries[b].offset;
  });
  return n;
}

int stream_layout_check(const img_header& header) {
  int order[kImgEntryCount];
  const int n = stream_component_order(header, order);
  uint64_t end = kImgHeaderSize;
  for (int k = 0; k < n; ++k) {
    const img_entry& e = header.entries[order[k]];
    if (e.offset < end) {
      std::fputs("Image from standard input cannot be read front to back: its components overlap\n",
                 stderr);
      return kResultStreamBroken;
    }
    // A component at offset 100 with size 20 moves the end to 120; the next one may start at 120
    // but not at 119.
    end = uint64_t{e.offset} + e.size;
  }
  return 0;
}

}  // namespace upd

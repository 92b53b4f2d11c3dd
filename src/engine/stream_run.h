// The checks of an update image read from standard input (image/
// stream_source.h) that a file does not need: made before anything is
// erased.
#pragma once

#include "image/img_format.h"
#include "image/update_image.h"

namespace upd {

// The end of a run whose stream failed: kResultStreamBroken after the
// stream's message (print_stream_failure).
int stream_failure_result(UpdateImage& image);

// The end of a run whose stream brought component `index` with bytes that
// differ from its CRC-32 (or the `check` named): kResultStreamChanged after
//   "Image stream from standard input: the kernel differs from its CRC-32 (T bytes came)\n".
inline constexpr const char* kStreamDigestCheck = "SHA-256";
int stream_changed_result(UpdateImage& image, int index, const char* check = "CRC-32");

// Signed mode: whether component `index` of a stream went by with the
// SHA-256 of its entry in `manifest` (a component the manifest does not
// list passes: the signature check made the manifest list every one).
// 0, or kResultStreamChanged after
//   "Image stream from standard input: the kernel differs from its SHA-256 (T bytes came)\n".
int stream_digest_result(UpdateImage& image, const Manifest& manifest, int index);

// Whether a stream can carry the image of `header`: its components lie
// after the header, each after the one before it, none sharing a byte
// (the stream is read once, front to back). 0, or kResultStreamBroken after
//   "Image from standard input cannot be read front to back: its components overlap\n".
int stream_layout_check(const img_header& header);

// The components of `header` that carry bytes, in the order of their
// offsets; returns their number.
int stream_component_order(const img_header& header, int order[kImgEntryCount]);

}  // namespace upd

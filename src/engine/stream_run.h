// The checks of an update image read from standard input (image/
// stream_source.h) that a file does not need: made before anything is
// erased.
#pragma once

#include "image/img_format.h"
#include "image/update_image.h"

namespace upd {

// Signed mode cannot take its image from standard input: the signature
// comes after the components. kResultStreamSigned after
//   "Signed images cannot be read from standard input: install the image from a file\n"
// on standard error when `image` is a stream and keys are installed;
// otherwise 0 (a refusal of the keys themselves is left to signed mode).
int stream_signed_refusal(UpdateImage& image);

// The end of a run whose stream failed: kResultStreamBroken after the
// stream's message (print_stream_failure).
int stream_failure_result(UpdateImage& image);

// The end of a run whose stream brought component `index` with bytes that
// differ from its CRC-32: kResultStreamChanged after
//   "Image stream from standard input: the kernel differs from its CRC-32 (T bytes came)\n".
int stream_changed_result(UpdateImage& image, int index);

// Whether a stream can carry the image of `header`: its components lie
// after the header, each after the one before it, none sharing a byte
// (the stream is read once, front to back). 0, or kResultStreamBroken after
//   "Image from standard input cannot be read front to back: its components overlap\n".
int stream_layout_check(const img_header& header);

// The components of `header` that carry bytes, in the order of their
// offsets; returns their number.
int stream_component_order(const img_header& header, int order[kImgEntryCount]);

}  // namespace upd

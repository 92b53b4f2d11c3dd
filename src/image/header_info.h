// Reading and listing the header of an update image.
#pragma once

#include <cstddef>

#include "image/update_image.h"
#include "image/img_format.h"

namespace upd {

class Platform;

// Reads the 2048-byte header of the image in use into `header` (from the
// start: the use is positioned at 0), the use left positioned after it.
// `upfw_file` is the image's path as the size message names it. 0, or -1
// after reporting the failure ("open output imager" when the use is not
// ok, "fstat output imager", the size message for a file shorter than the
// header, "read output imager").
int image_read_header(ImageUse& use, const char* upfw_file, img_header* header);

// Reads exactly `count` bytes at the position of `image`. true, or false
// after printing "read output imager" through the system error printer (for
// a file that ends early, with the description of ENODATA).
bool image_read_exact(ImageSource& image, void* buf, size_t count);

// Fills `header` with the image's header. 0, or -1 on failure.
int image_get_header_info(UpdateImage& image, const char* upfw_file, img_header* header);

// Prints the header for option list. 0, or -1 when reading it failed.
int list_upfw_info(UpdateImage& image, const char* upfw_file);

// The lines of one entry as the listing and the verification show them:
// "%s: " with the name, then (when `with_data`) offset, size, addr, flag,
// date and crc32, then the version. `size_hex` selects the verification's
// size line "0x%08X (%d K)" over the listing's "%d K".
void print_img_entry(const img_entry& e, bool with_data, bool size_hex);

}  // namespace upd

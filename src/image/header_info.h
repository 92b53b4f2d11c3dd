// Reading and listing the header of an update image.
#pragma once

#include <cstddef>

#include "image/image_file.h"
#include "image/img_format.h"

namespace upd {

class Platform;

// Opens the image through `image` and reads its 2048-byte header into
// `header`, leaving the file open in *fd (give it back with image.close()).
// 0, or -1 after reporting the failure ("open output imager", "fstat output
// imager", the size message for a file shorter than the header, "read
// output imager"); the file is then closed.
int image_open_header(ImageFile& image, const char* upfw_file, img_header* header, int* fd);

// Reads exactly `count` bytes at the file position of `fd`. true, or false
// after printing "read output imager" through the system error printer (for
// a file that ends early, with the description of ENODATA).
bool image_read_exact(Platform& platform, int fd, void* buf, size_t count);

// Fills `header` with the image's header. 0, or -1 on failure.
int image_get_header_info(ImageFile& image, const char* upfw_file, img_header* header);

// Prints the header for option list. 0, or -1 when reading it failed.
int list_upfw_info(ImageFile& image, const char* upfw_file);

// The lines of one entry as the listing and the verification show them:
// "%s: " with the name, then (when `with_data`) offset, size, addr, flag,
// date and crc32, then the version. `size_hex` selects the verification's
// size line "0x%08X (%d K)" over the listing's "%d K".
void print_img_entry(const img_entry& e, bool with_data, bool size_hex);

}  // namespace upd

// The image file of one run of the program, opened once.
//
// The program opens the image named on its command line once, before any
// image action, and every step that reads the image (pre-flight checks,
// listing, analysis, CRC and digest pass, header, plan and every write)
// asks here for it by path: while the image is held, a step that opens the
// held path gets the held handle, so a file renamed over the path, or any
// other file put there after the first open, is never read. Steps that
// open another path open it as always.
//
// Only regular files are held: a FIFO, socket, device or directory (or a
// symbolic link to one) is refused before anything reads from it, and the
// open never blocks (O_NONBLOCK).
#pragma once

#include "common/result_codes.h"
#include "image/img_format.h"

namespace upd {

// The log's message for kResultImageNotRegular and kResultImageChanged
// (without a line end), or nullptr for other codes.
const char* image_result_text(int code);

// Opens `path` read-only and non-blocking and holds it for the rest of the
// run. 0 when held (or when the open failed: every step then reports its
// own open failure as before, with the open's errno);
// kResultImageNotRegular after the message
//   "Image %s is not a regular file (FIFO, socket, device or directory): refused\n"
// on standard error when the path names something else; nothing is held
// then. A path longer than a camera path cannot be: it is never held.
int image_hold(const char* path);

// Closes the held image; the next steps open by path again. Also forgets
// the judged header.
void image_release();

// True while `path` is the held image.
bool image_is_held(const char* path);

// The image at `path` for reading: the held handle positioned at 0 when
// `path` is the held image (or -1 with the errno of the held open when that
// failed), otherwise a new read-only handle. Give it back with
// image_close().
int image_open(const char* path);

// Closes a handle from image_open(); the held handle stays open.
int image_close(int fd);

// The header the pre-flight checks judged on the held image at `path`,
// kept for the run, whose own reading of the header must equal it. Nothing
// is kept when `path` is not held.
void image_set_judged_header(const char* path, const img_header& header);
// The header judged on the held image at `path`, or nullptr when `path` is
// not held or no check judged one.
const img_header* image_judged_header(const char* path);

}  // namespace upd

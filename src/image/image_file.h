// The image file of one run of the program, opened once.
//
// The program's entry makes one ImageFile for the run (it is the image of
// the run's context, engine/run_context.h) and holds the image named on its
// command line in it, before any image action; every step that reads the
// image (pre-flight checks, listing, analysis, CRC and digest pass, header,
// plan and every write) asks it for the image by path: while the image is
// held, a step that opens the held path gets the held handle, so a file
// renamed over the path, or any other file put there after the first open,
// is never read. Steps that open another path open it as always.
//
// Only regular files are held: a FIFO, socket, device or directory (or a
// symbolic link to one) is refused before anything reads from it, and the
// open never blocks (O_NONBLOCK).
#pragma once

#include <cstddef>

#include "common/result_codes.h"
#include "image/img_format.h"

namespace upd {

class Platform;

class ImageFile {
 public:
  // Every open, read and close goes to `platform`, which must outlive the
  // object. Nothing is held until hold().
  explicit ImageFile(Platform& platform) : platform_(platform) {}
  ~ImageFile() { release(); }
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  Platform& platform() const { return platform_; }

  // Opens `path` read-only and non-blocking and holds it until release().
  // 0 when held (or when the open failed: every step then reports its own
  // open failure as before, with the open's errno);
  // kResultImageNotRegular after the message
  //   "Image %s is not a regular file (FIFO, socket, device or directory): refused\n"
  // on standard error when the path names something else; nothing is held
  // then. A path longer than a camera path cannot be: it is never held.
  int hold(const char* path);

  // Closes the held image; the next steps open by path again. Also forgets
  // the judged header.
  void release();

  // True while `path` is the held image.
  bool is_held(const char* path) const;

  // The image at `path` for reading: the held handle positioned at 0 when
  // `path` is the held image (or -1 with the errno of the held open when
  // that failed), otherwise a new read-only handle. Give it back with
  // close().
  int open(const char* path);

  // Closes a handle from open(); the held handle stays open.
  int close(int fd);

  // The header the pre-flight checks judged on the held image at `path`,
  // kept for the run, whose own reading of the header must equal it.
  // Nothing is kept when `path` is not held.
  void set_judged_header(const char* path, const img_header& header);
  // The header judged on the held image at `path`, or nullptr when `path`
  // is not held or no check judged one.
  const img_header* judged_header(const char* path) const;

 private:
  static constexpr size_t kHeldPathSize = 256;

  Platform& platform_;
  char path_[kHeldPathSize] = {};
  int fd_ = -1;
  int open_errno_ = 0;  // the held open failed with this errno (fd_ -1)
  bool held_ = false;
  bool judged_ = false;
  img_header header_{};
};

}  // namespace upd

// The update image of one run of the program, as one object.
//
// The program's entry makes one UpdateImage for the run (the image of the
// run's context, engine/run_context.h) and opens the image named on its
// command line in it once, before any image action. The object holds the
// one handle and what the run read and checked of the image:
//   - the installed public keys, loaded once while the image is open
//     (signed mode is decided by them);
//   - the header the pre-flight checks judged, which the run's own
//     reading must equal;
//   - in signed mode, what the pre-flight proved on this handle: the
//     verified manifest and signatures (from the signature block or the
//     trailer) and header, and every component's CRC-32 computed from the
//     same read as its SHA-256, so the run's CRC pass need not read the
//     components again (a stream's components are proven by the run as
//     they go by).
// Every step (pre-flight, listing, analysis, CRC pass, header, plan, every
// write and the header re-read before each one) reads the image through an
// ImageUse of this object: the one handle while the image is open.
//
// Only regular files are opened: a FIFO, socket, device or directory (or a
// symbolic link to one) is refused before anything reads from it, and the
// open never blocks (O_NONBLOCK).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/result_codes.h"
#include "image/image_source.h"
#include "image/img_format.h"
#include "image/signed_image.h"
#include "image/stream_source.h"

namespace upd {

class Platform;

class UpdateImage {
 public:
  // Every open, read and close goes to `platform`, which must outlive the
  // object. Nothing is open until open().
  explicit UpdateImage(Platform& platform) : platform_(platform), file_(platform, -1) {}
  ~UpdateImage() { close(); }
  UpdateImage(const UpdateImage&) = delete;
  UpdateImage& operator=(const UpdateImage&) = delete;

  Platform& platform() const { return platform_; }

  // Opens `path` read-only and non-blocking, once, and keeps it open until
  // close(). 0 when open (or when the open failed: every step then reports
  // its own open failure as before, with the open's errno);
  // kResultImageNotRegular after the message
  //   "Image %s is not a regular file (FIFO, socket, device or directory): refused\n"
  // on standard error when the path names something else; nothing is open
  // then. A path longer than a camera path cannot be is never opened: the
  // steps then open it themselves, each for its own use.
  int open(const char* path);
  // Opens the program's standard input as the image (image/stream_source.h),
  // each read waiting at most `timeout_us` for a byte. Reads nothing yet.
  void open_stream(uint64_t timeout_us);
  // The stream while the image is standard input, otherwise nullptr.
  StreamImageSource* stream() const { return stream_.get(); }
  // Closes the image and forgets everything read and checked of it, the
  // keys included. (open() forgets what was checked of an earlier image,
  // not keys loaded before it.)
  void close();
  // Whether the image is open for the run (its open may have failed).
  bool is_open() const { return open_; }

  // The installed keys: what load_installed_keys returns (the number of
  // key files, 0 for unsigned mode, or its refusal) with the keys in
  // *keys. Loaded once while the image is open; otherwise at every call.
  int installed_keys(const InstalledKeys** keys);

  // The header the pre-flight checks judged, kept while the image is open.
  void set_judged_header(const img_header& header);
  // That header, or nullptr when none was judged on the open image.
  const img_header* judged_header() const { return judged_ ? &judged_header_ : nullptr; }

  // Signed mode: what the pre-flight proved on the open image, over the
  // verified `header` and `trailer`; kept while the image is open.
  void set_proven(const img_header& header, const Trailer& trailer,
                  const ProvenComponents& proven);
  // What was proven, when the image was verified with the same header and
  // manifest since; nullptr otherwise.
  const ProvenComponents* proven(const img_header& header, const Trailer& trailer) const;

  // What the run did with the image: opens of the image (the run's own
  // and those of the steps), loads of the installed keys.
  int opens() const { return opens_; }
  int key_loads() const { return key_loads_; }

 private:
  friend class ImageUse;
  // Closes the handle and forgets what was checked on it (not the keys).
  void close_file();

  Platform& platform_;
  FileImageSource file_;
  std::unique_ptr<StreamImageSource> stream_;
  bool open_ = false;
  int open_errno_ = 0;  // the open failed with this errno (handle -1)
  int opens_ = 0;
  int key_loads_ = 0;
  bool keys_loaded_ = false;
  int key_files_ = 0;
  InstalledKeys keys_;
  bool judged_ = false;
  img_header judged_header_{};
  bool has_proven_ = false;
  img_header proven_header_{};
  std::vector<uint8_t> proven_manifest_;
  ProvenComponents proven_;
};

// One step's use of the image: the image's one handle, positioned at 0,
// while it is open; otherwise the file at `path` opened read-only for this
// use alone (a step called by itself, as the tests and the tools do) and
// closed at the end of the use.
class ImageUse {
 public:
  ImageUse(UpdateImage& image, const char* path);
  ~ImageUse();
  ImageUse(const ImageUse&) = delete;
  ImageUse& operator=(const ImageUse&) = delete;

  // false when the image cannot be read: the open (or the seek to 0)
  // failed, errno says why.
  bool ok() const { return ok_; }
  ImageSource& source();
  UpdateImage& image() const { return image_; }

 private:
  UpdateImage& image_;
  FileImageSource own_source_;
  bool own_ = false;
  bool ok_ = false;
};

}  // namespace upd

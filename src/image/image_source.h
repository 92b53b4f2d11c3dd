// Where the bytes of an update image come from.
//
// Every read the program makes of an image goes through one ImageSource;
// the file implementation hands each request to the platform unchanged
// (one seek, read, pread or fstat each), so the image's reads are these
// four requests and nothing else. The reads of one -u, in order:
//   1. the pre-flight checks: the header (read from 0); signed mode first
//      the header (read_at 0), the signature block after it when the
//      header leaves room for one (read_at 2048), otherwise the trailer's
//      footer and the trailer at the end (read_at), and then every
//      component once, 64 KiB pieces (read_at), its CRC-32 and SHA-256
//      from the same bytes;
//   2. the run's CRC pass: the header (read from 0), then every component
//      in index order (seek to its offset, 1 KiB pieces); in signed mode
//      the header and the block or trailer again (read_at), and the
//      components only when the pre-flight did not prove them on this
//      image;
//   3. the run's header (read from 0; unsigned mode);
//   4. per component in the order of writing, the header once more
//      (read_at 0: the image must still be the one checked), and its bytes
//      once: a bootloader or the AI component whole into memory by the
//      plan's check (read_at), a kernel or root filesystem page by page by
//      the writer (read_at, ascending).
// -l reads the header (and, with keys installed, the header, the block or
// trailer, the header and the components for the signers' line); -a the header and the "cmd"
// component (seek, 1 KiB pieces).
//
// Apart from the header re-reads, every read moves forward through the
// image within a pass; a source that cannot seek back (a stream) serves
// a pass whose offsets only grow. An image read from standard input
// (image/stream_source.h) is read in one such pass: the pre-flight's
// header (in signed mode with the signature block after it), then the
// run's components in the order of their offsets, each hashed as it goes
// by in signed mode. (The header and a signature block are kept and can
// be read again.)
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace upd {

class Platform;

class ImageSource {
 public:
  virtual ~ImageSource() = default;
  // Reads up to `count` bytes at the position, which moves past them:
  // like read(2), -1 with errno on failure, 0 at the end.
  virtual ssize_t read(void* buf, size_t count) = 0;
  // Moves the position to `offset` from the start: like lseek(2).
  virtual int64_t seek(uint64_t offset) = 0;
  // Reads up to `count` bytes at `offset`, the position unchanged: like
  // pread(2).
  virtual ssize_t read_at(void* buf, size_t count, uint64_t offset) = 0;
  // The image's size in bytes: 0, or -1 with errno.
  virtual int size(uint64_t* size) = 0;
};

// The image as a file open on the platform: every request goes to the
// platform on `fd`, which the owner of the object opens and closes.
class FileImageSource final : public ImageSource {
 public:
  FileImageSource(Platform& platform, int fd) : platform_(platform), fd_(fd) {}
  ssize_t read(void* buf, size_t count) override;
  int64_t seek(uint64_t offset) override;
  ssize_t read_at(void* buf, size_t count, uint64_t offset) override;
  int size(uint64_t* size) override;

  int fd() const { return fd_; }
  void set_fd(int fd) { fd_ = fd; }

 private:
  Platform& platform_;
  int fd_;
};

}  // namespace upd

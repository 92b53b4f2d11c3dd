// An update image read from the program's standard input ("-"): a pipe or
// a socket, read once, front to back, never staged in a file or whole in
// memory.
//
// The source keeps the image's header (its first kImgHeaderSize bytes) in
// memory once they came, so the header can be read again at any time; when
// the header leaves room for a signature block (image/signature.h), the
// bytes of that block too. Every other byte can be read once, in ascending
// order: a read at an offset past what came first reads and drops the
// bytes before it, a read of a byte that already went by fails with
// ESPIPE. Every byte that goes by is added to the CRC-32 of the header's
// component whose range holds it (and, once hash_components() was called,
// to its SHA-256), so a component that went by whole can be checked
// against its entry and its manifest even when nobody kept its bytes.
//
// Standard input is read in pieces of up to 64 KiB (whatever is there
// when a byte is needed); each read waits at most the time limit for a byte; a
// stream that stalls longer, ends early or cannot be read fails: every
// later read fails too, and failure() tells how and where.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/image_source.h"
#include "image/img_format.h"
#include "image/signature.h"

namespace upd {

class Platform;

// The path that names standard input for -u, --plan and -l.
inline constexpr const char* kStreamPath = "-";

// How long a stream may go without a byte by default, in seconds.
inline constexpr uint64_t kStreamTimeoutDefaultS = 60;

enum class StreamFailure { none, ended, stalled, read_error, behind };

class StreamImageSource final : public ImageSource {
 public:
  StreamImageSource(Platform& platform, uint64_t timeout_us)
      : platform_(platform), timeout_us_(timeout_us) {}

  ssize_t read(void* buf, size_t count) override;
  // Moves the position; fails (ESPIPE) only at the next read when the
  // position lies behind what came, outside the header.
  int64_t seek(uint64_t offset) override;
  ssize_t read_at(void* buf, size_t count, uint64_t offset) override;
  // The end of the last component the header names (the header's end when
  // it names none): -1 with ESPIPE before the header came.
  int size(uint64_t* size) override;

  // Reads and drops the stream up to `end`: 0, or -1 after a failure.
  int skip_to(uint64_t end);
  // Whether component `index` went by whole (whatever its bytes).
  bool component_came(int index) const;
  // Whether component `index` went by whole with the header's CRC-32.
  bool component_intact(int index) const;
  // From now on every component byte that goes by is also added to its
  // component's SHA-256 (signed mode calls it before any component came).
  void hash_components() { hashing_ = true; }
  // Whether component `index` went by whole, hashed, with this SHA-256.
  bool component_digest_is(int index, const uint8_t sha256[kSha256Size]) const;

  // Bytes that came so far.
  uint64_t received() const { return received_; }
  StreamFailure failure() const { return failure_; }
  int failure_errno() const { return failure_errno_; }
  // Where the stream failed, in words: "in the header (N of 2048 bytes)",
  // "in the signature block (N of 2048 bytes)", "in the kernel (N of M
  // bytes)", "after the root filesystem", ...
  std::string failure_place() const;
  uint64_t timeout_us() const { return timeout_us_; }

 private:
  // Reads exactly `count` bytes at received_ into `buf` (nullptr: drops
  // them): false after a failure.
  bool pull(uint8_t* buf, size_t count);
  void account(const uint8_t* bytes, size_t count);
  void fail(StreamFailure failure, int err);

  Platform& platform_;
  uint64_t timeout_us_;
  uint64_t pos_ = 0;
  uint64_t received_ = 0;
  // What the last read of standard input brought beyond what was asked:
  // the bytes [taken_, held_) of `ahead_`.
  std::vector<uint8_t> ahead_;
  size_t taken_ = 0;
  size_t held_ = 0;
  // The kept bytes: the header and, with room for it, the signature block.
  uint64_t kept_end() const { return block_room_ ? kLeadingComponentsStart : kImgHeaderSize; }
  uint8_t lead_bytes_[kLeadingComponentsStart] = {};
  img_header header_{};
  bool have_header_ = false;
  bool block_room_ = false;
  bool hashing_ = false;
  Sha256 sha_[kImgEntryCount];
  uint32_t crc_[kImgEntryCount] = {};
  uint64_t seen_[kImgEntryCount] = {};
  StreamFailure failure_ = StreamFailure::none;
  int failure_errno_ = 0;
};

// The words for component `index` in the stream's messages ("kernel").
const char* stream_component_word(int index);

// The message of a failed stream, on standard error, e.g.
//   "Image stream from standard input ended in the kernel (N of M bytes), after T bytes\n"
//   "Image stream from standard input ended in the signature block (N of 2048 bytes), after T bytes\n"
//   "Image stream from standard input stalled for more than S s after the header, after T bytes\n"
//   "Image stream from standard input could not be read in the header (N of 2048 bytes), after T bytes: <errno text>\n"
void print_stream_failure(const StreamImageSource& stream);

}  // namespace upd

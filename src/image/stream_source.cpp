/*
 * Serves an image from standard input through the ImageSource calls. read and read_at map each
 * offset either onto the kept leading bytes or onto the next unread stream bytes. Every byte
 * fetched passes through pull, which refills a look-ahead buffer from Platform::read_input, and
 * then through account, which keeps the leading bytes and feeds each component's CRC-32, byte
 * count and optional SHA-256. The first failure is recorded and replayed by every later pull, so a
 * caller can stop at any point and report once through failure_place and print_stream_failure.
 */
#include "image/stream_source.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/crc32.h"
#include "image/signature.h"
#include "platform/platform.h"

namespace upd {

namespace {

constexpr const char* kComponentWords[kImgEntryCount] = {
    "cmd component", "bootloader", "kernel", "root filesystem", "tool component",
    "second bootloader", "AI component"};

constexpr size_t kReadPiece = 64 * 1024;

}  // namespace

const char* stream_component_word(int index) {
  return index >= 0 && index < kImgEntryCount ? kComponentWords[index] : "image";
}

// Only the first failure is recorded, so a later ESPIPE or replay cannot hide the original cause.
// errno is always set, to EIO when err is 0, so every -1 return leaves errno set.
void StreamImageSource::fail(StreamFailure failure, int err) {
  if (failure_ == StreamFailure::none) {
    failure_ = failure;
    failure_errno_ = err;
  }
  errno = err != 0 ? err : EIO;
}

// Runs on every byte once, in stream order, with begin = received_. The block bytes are kept only
// once the header is known, because kept_end() depends on block_room_; a call that crosses the
// header's end fills the header first, then keeps its tail. Example: an entry at offset 4096 of
// size 100 and a piece of 200 bytes at 4000 give a = 4096 and b = 4196. So 100 bytes from bytes +
// 96 go into that entry's CRC-32, SHA-256 and seen_.
void StreamImageSource::account(const uint8_t* bytes, size_t count) {
  const uint64_t begin = received_;
  const uint64_t end = begin + count;
  if (begin < kImgHeaderSize) {
    std::memcpy(lead_bytes_ + begin, bytes, static_cast<size_t>(std::min<uint64_t>(end, kImgHeaderSize) - begin));
  }
  if (!have_header_ && end >= kImgHeaderSize) {
    std::memcpy(&header_, lead_bytes_, sizeof header_);
    have_header_ = true;
    block_room_ = header_leaves_block_room(header_);
  }
  const uint64_t keep_from = std::max<uint64_t>(begin, kImgHeaderSize);
  const uint64_t keep_to = std::min<uint64_t>(end, kept_end());
  if (have_header_ && keep_from < keep_to) {
    std::memcpy(lead_bytes_ + keep_from, bytes + (keep_from - begin), static_cast<size_t>(keep_to - keep_from));
  }
  for (int i = 0; have_header_ && i < kImgEntryCount; ++i) {
    const uint64_t from = header_.entries[i].offset;
    const uint64_t to = from + header_.entries[i].size;
    const uint64_t a = begin > from ? begin : from;
    const uint64_t b = end < to ? end : to;
    if (a >= b) continue;
    crc_[i] = crc32(crc_[i], bytes + (a - begin), static_cast<size_t>(b - a));
    if (hashing_) sha_[i].update(bytes + (a - begin), static_cast<size_t>(b - a));
    seen_[i] += b - a;
  }
  received_ = end;
}

bool StreamImageSource::pull(uint8_t* buf, size_t count) {
  while (count > 0) {
    // Sticky: once failed, each call fails again with the recorded cause and errno, without
    // touching standard input.
    if (failure_ != StreamFailure::none) {
      fail(failure_, failure_errno_);
      return false;
    }
    if (taken_ == held_) {
      ahead_.resize(kReadPiece);
      const ssize_t n = platform_.read_input(ahead_.data(), ahead_.size(), timeout_us_);
      // A read of 0 bytes is the stream's end (EIO); ETIMEDOUT means no byte came within
      // timeout_us_.
      if (n <= 0) {
        const int err = n == 0 ? 0 : errno;
        fail(n == 0 ? StreamFailure::ended
                    : (err == ETIMEDOUT ? StreamFailure::stalled : StreamFailure::read_error),
             n == 0 ? EIO : err);
        return false;
      }
      taken_ = 0;
      held_ = static_cast<size_t>(n);
    }
    const size_t n = count < held_ - taken_ ? count : held_ - taken_;
    account(ahead_.data() + taken_, n);
    if (buf != nullptr) {
      std::memcpy(buf, ahead_.data() + taken_, n);
      buf += n;
    }
    taken_ += n;
    count -= n;
  }
  return true;
}

// Either fills all count bytes and returns count, or returns -1 with errno set; there are no short
// reads. Below kLeadingComponentsStart the header must come first, because only the header tells
// whether the block area is kept.
ssize_t StreamImageSource::read_at(void* buf, size_t count, uint64_t offset) {
  uint8_t* out = static_cast<uint8_t*>(buf);
  size_t done = 0;
  // The kept bytes (the header; the signature block when the header leaves
  // room for it), as often as asked.
  if (offset < kLeadingComponentsStart && received_ < kImgHeaderSize &&
      !pull(nullptr, kImgHeaderSize - received_))
    return -1;
  if (offset < kept_end()) {
    const uint64_t to = std::min<uint64_t>(offset + count, kept_end());
    if (to > received_ && !pull(nullptr, static_cast<size_t>(to - received_))) return -1;
    std::memcpy(out, lead_bytes_ + offset, static_cast<size_t>(to - offset));
    done = static_cast<size_t>(to - offset);
  }
  if (done == count) return static_cast<ssize_t>(done);
  const uint64_t at = offset + done;
  // A byte that already went by cannot come again; this becomes the stream's failure, so every
  // later read fails too.
  if (at < received_) {
    fail(StreamFailure::behind, ESPIPE);
    return -1;
  }
  // The gap is read and dropped, still passing through account, so the CRC-32 and SHA-256 of the
  // skipped components stay complete.
  if (at > received_ && skip_to(at) != 0) return -1;
  if (!pull(out + done, count - done)) return -1;
  return static_cast<ssize_t>(count);
}

ssize_t StreamImageSource::read(void* buf, size_t count) {
  const ssize_t n = read_at(buf, count, pos_);
  if (n > 0) pos_ += static_cast<uint64_t>(n);
  return n;
}

int64_t StreamImageSource::seek(uint64_t offset) {
  pos_ = offset;
  return static_cast<int64_t>(offset);
}

// Needs only the header: the size is the end of its last component, not what came so far.
int StreamImageSource::size(uint64_t* size) {
  if (received_ < kImgHeaderSize && !pull(nullptr, kImgHeaderSize - received_)) return -1;
  *size = header_components_end(header_);
  return 0;
}

int StreamImageSource::skip_to(uint64_t end) {
  if (end <= received_) return 0;
  return pull(nullptr, static_cast<size_t>(end - received_)) ? 0 : -1;
}

// A zero-size component counts as came as soon as the header is here (seen_ 0 equals size 0).
bool StreamImageSource::component_came(int index) const {
  if (!have_header_ || index < 0 || index >= kImgEntryCount) return false;
  return seen_[index] == header_.entries[index].size;
}

bool StreamImageSource::component_intact(int index) const {
  return component_came(index) && crc_[index] == header_.entries[index].crc32;
}

bool StreamImageSource::component_digest_is(int index, const uint8_t sha256[kSha256Size]) const {
  if (!hashing_ || !component_came(index)) return false;
  // Finishes a copy, so the running digest in sha_ stays untouched and the check can be repeated.
  Sha256 digest = sha_[index];
  uint8_t got[kSha256Size];
  digest.final(got);
  return std::memcmp(got, sha256, kSha256Size) == 0;
}

// Decides by received_, in this order: inside the header, inside a kept block, inside the first
// nonempty component holding it. Otherwise it reports the component ending last at or before it
// (the later index wins a tie), or "header" when none has ended.
std::string StreamImageSource::failure_place() const {
  char text[160];
  if (!have_header_) {
    std::snprintf(text, sizeof text, "in the header (%" PRIu64 " of %zu bytes)", received_,
                  kImgHeaderSize);
    return text;
  }
  if (block_room_ && received_ < kLeadingComponentsStart) {
    std::snprintf(text, sizeof text, "in the signature block (%" PRIu64 " of %zu bytes)",
                  received_ - kImgHeaderSize, kSignatureBlockSize);
    return text;
  }
  const char* after = "header";
  uint64_t after_end = kImgHeaderSize;
  for (int i = 0; i < kImgEntryCount; ++i) {
    const img_entry& e = header_.entries[i];
    if (e.size == 0) continue;
    const uint64_t end = uint64_t{e.offset} + e.size;
    if (received_ >= e.offset && received_ < end) {
      std::snprintf(text, sizeof text, "in the %s (%" PRIu64 " of %u bytes)", kComponentWords[i],
                    received_ - e.offset, e.size);
      return text;
    }
    if (received_ >= end && end >= after_end) {
      after = kComponentWords[i];
      after_end = end;
    }
  }
  std::snprintf(text, sizeof text, "after the %s", after);
  return text;
}

void print_stream_failure(const StreamImageSource& stream) {
  // Truncated to whole seconds: 90000000 us reads 90 s, 1500000 us reads 1 s.
  const uint64_t timeout_s = stream.timeout_us() / 1000000;
  const std::string place = stream.failure_place();
  const uint64_t came = stream.received();
  switch (stream.failure()) {
    case StreamFailure::stalled:
      std::fprintf(stderr,
                   "Image stream from standard input stalled for more than %" PRIu64
                   " s %s, after %" PRIu64 " bytes\n",
                   timeout_s, place.c_str(), came);
      return;
    case StreamFailure::read_error:
    case StreamFailure::behind:
      std::fprintf(stderr,
                   "Image stream from standard input could not be read %s, after %" PRIu64
                   " bytes: %s\n",
                   place.c_str(), came, std::strerror(stream.failure_errno()));
      return;
    case StreamFailure::ended:
    case StreamFailure::none:
      std::fprintf(stderr,
                   "Image stream from standard input ended %s, after %" PRIu64 " bytes\n",
                   place.c_str(), came);
      return;
  }
}

}  // namespace upd

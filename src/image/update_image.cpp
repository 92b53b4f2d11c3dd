/*
 * Opens an update image as a file or a stream, and caches per open image the installed keys, the
 * judged header and the components a pre-flight pass proved. close_file drops those per-image
 * results, while close also forgets the keys. ImageUse lends each action a source positioned at 0:
 * the open stream or file, or a file of its own when no image is open.
 */
#include "image/update_image.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace upd {

namespace {

// The longest path a camera image can have.
constexpr size_t kImagePathSize = 256;

}  // namespace

ssize_t FileImageSource::read(void* buf, size_t count) { return platform_.read(fd_, buf, count); }

int64_t FileImageSource::seek(uint64_t offset) {
  return platform_.seek(fd_, static_cast<int64_t>(offset), SEEK_SET);
}

ssize_t FileImageSource::read_at(void* buf, size_t count, uint64_t offset) {
  return platform_.pread(fd_, buf, count, offset);
}

int FileImageSource::size(uint64_t* size) { return platform_.file_size(fd_, size); }

int UpdateImage::open(const char* path) {
  close_file();
  // A null or too long path returns 0 without opening, leaving the image closed.
  if (path == nullptr || std::strlen(path) >= kImagePathSize) return 0;
  Platform& p = platform_;
  ++opens_;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  const int fd = p.open(path, O_RDONLY | O_NONBLOCK);
  // A socket cannot be opened at all (ENXIO): it is no regular file either.
  int regular = fd >= 0 ? p.is_regular_file(fd) : (errno == ENXIO ? 0 : -1);
  // A descriptor whose kind cannot be told is refused like a non-regular one.
  if (fd >= 0 && regular < 0) regular = 0;
  if (regular == 0) {
    if (fd >= 0) p.close(fd);
    std::fprintf(stderr,
                 "Image %s is not a regular file (FIFO, socket, device or directory): refused\n",
                 path);
    return kResultImageNotRegular;
  }
  // An open that failed for another reason still counts as open, with fd -1; its errno is kept for
  // ImageUse.
  open_ = true;
  file_.set_fd(fd);
  open_errno_ = fd < 0 ? errno : 0;
  return 0;
}

void UpdateImage::open_stream(uint64_t timeout_us) {
  close_file();
  ++opens_;
  stream_ = std::make_unique<StreamImageSource>(platform_, timeout_us);
  open_ = true;
}

void UpdateImage::close() {
  close_file();
  keys_loaded_ = false;
  key_files_ = 0;
  keys_ = InstalledKeys{};
}

void UpdateImage::close_file() {
  if (file_.fd() >= 0) platform_.close(file_.fd());
  file_.set_fd(-1);
  stream_.reset();
  open_ = false;
  open_errno_ = 0;
  judged_ = false;
  judged_header_ = img_header{};
  has_proven_ = false;
  proven_manifest_.clear();
  proven_ = ProvenComponents{};
}

int UpdateImage::installed_keys(const InstalledKeys** keys) {
  if (!keys_loaded_) {
    keys_ = InstalledKeys{};
    ++key_loads_;
    key_files_ = load_installed_keys(platform_, &keys_);
    // Cached only while an image is open; without one, every call loads the key directory again.
    keys_loaded_ = open_;
  }
  *keys = &keys_;
  return key_files_;
}

void UpdateImage::set_judged_header(const img_header& header) {
  if (!open_) return;
  judged_header_ = header;
  judged_ = true;
}

void UpdateImage::set_proven(const img_header& header, const Trailer& trailer,
                             const ProvenComponents& proven) {
  if (!open_) return;
  proven_header_ = header;
  proven_manifest_ = trailer.manifest_bytes;
  proven_ = proven;
  has_proven_ = true;
}

// Only the exact header and manifest bytes that were proven get the result; anything read
// differently gets nullptr.
const ProvenComponents* UpdateImage::proven(const img_header& header, const Trailer& trailer) const {
  if (!has_proven_ || proven_manifest_ != trailer.manifest_bytes ||
      std::memcmp(&proven_header_, &header, sizeof header) != 0) {
    return nullptr;
  }
  return &proven_;
}

ImageUse::ImageUse(UpdateImage& image, const char* path)
    : image_(image), own_source_(image.platform(), -1) {
  if (image.is_open()) {
    if (image.stream_ != nullptr) {
      // The stream's seek only moves the position; offset 0 stays readable because the header is
      // kept.
      ok_ = image.stream_->seek(0) == 0;
      return;
    }
    if (image.file_.fd() < 0) {
      // Restores the open's errno so the caller can report why it failed.
      errno = image.open_errno_;
      return;
    }
    ok_ = image.file_.seek(0) == 0;
    return;
  }
  own_ = true;
  ++image.opens_;
  // Opened blocking and without open's regular-file check, and counted in opens_ like the image's
  // own opens.
  own_source_.set_fd(image.platform().open(path, O_RDONLY));
  ok_ = own_source_.fd() >= 0;
}

ImageSource& ImageUse::source() {
  if (own_) return own_source_;
  if (image_.stream_ != nullptr) return *image_.stream_;
  return image_.file_;
}

ImageUse::~ImageUse() {
  if (own_ && own_source_.fd() >= 0) image_.platform().close(own_source_.fd());
}

}  // namespace upd

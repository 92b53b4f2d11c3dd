#include "image/extract.h"

#include <cstdio>
#include <cstring>

#include "common/crc32.h"
#include "common/report.h"
#include "common/result_texts.h"
#include "image/img_format.h"
#include "image/signature.h"
#include "image/signed_image.h"
#include "image/update_image.h"
#include "platform/platform.h"

namespace upd {
namespace {

constexpr char kExtractPath[] = "/dev/shm/update";
constexpr size_t kResultMsgBytes = kOutcomeMessageSize;
constexpr size_t kCopyPiece = 1024;
// Written owner-only first; made executable only once it proved whole.
constexpr unsigned kCreateMode = 0600;
constexpr unsigned kExecMode = 0755;

enum CopyResult {
  kCopied = 0,
  kCopyIoError = -1,
  kCopyShort = -2,
  kCopyBadCrc = -3,
  kCopyBadDigest = -4,
};

// Copies one component into a new file at `out_path` and makes it
// executable only when all `size` bytes arrived and their CRC-32 equals
// `crc` (and, in signed mode, their SHA-256 equals `sha256`). The directory is writable by everyone, so the file is created
// afresh and exclusively (a planted file or symbolic link is removed, never
// followed), and a file that fails any step is removed again.
CopyResult copy_img_part(Platform& p, ImageSource& image, const char* out_path, uint32_t offset,
                         uint32_t size, uint32_t crc, const uint8_t* sha256_expected,
                         uint32_t* copied, uint32_t* got_crc) {
  p.unlink(out_path);
  const int out = p.open(out_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kCreateMode);
  if (out < 0) {
    print_sys_error("open output imager");
    return kCopyIoError;
  }
  CopyResult result = kCopied;
  *copied = 0;
  *got_crc = 0;
  if (image.seek(offset) < 0) {
    print_sys_error("lseek input imager");
    result = kCopyIoError;
  }
  Sha256 digest;
  unsigned char piece[kCopyPiece];
  while (result == kCopied && *copied < size) {
    const size_t want = size - *copied < kCopyPiece ? size - *copied : kCopyPiece;
    const ssize_t n = image.read(piece, want);
    if (n < 0) {
      print_sys_error("read input imager");
      result = kCopyIoError;
      break;
    }
    if (n == 0) break;  // the image ends before the component does
    if (p.write(out, piece, static_cast<size_t>(n)) != n) {
      print_sys_error("write output imager");
      result = kCopyIoError;
      break;
    }
    *got_crc = crc32(*got_crc, piece, static_cast<size_t>(n));
    if (sha256_expected != nullptr) digest.update(piece, static_cast<size_t>(n));
    *copied += static_cast<uint32_t>(n);
  }
  if (result == kCopied && *copied != size) result = kCopyShort;
  // The signed digest is the stronger check and goes first.
  if (result == kCopied && sha256_expected != nullptr) {
    uint8_t got[kSha256Size];
    digest.final(got);
    if (std::memcmp(got, sha256_expected, kSha256Size) != 0) result = kCopyBadDigest;
  }
  if (result == kCopied && *got_crc != crc) result = kCopyBadCrc;
  if (result == kCopied && p.fchmod(out, kExecMode) != 0) {
    print_sys_error("chmod output imager");
    result = kCopyIoError;
  }
  if (p.close(out) != 0 && result == kCopied) {
    print_sys_error("close output imager");
    result = kCopyIoError;
  }
  if (result != kCopied) p.unlink(out_path);
  return result;
}

int fail(char* result_msg, const char* text) {
  std::snprintf(result_msg, kResultMsgBytes, "%s\n", text);
  print_sys_error(result_msg);
  return -1;
}

}  // namespace

namespace {

// Reads the header of the image in use (signed mode: checked again on
// this use, the proven header and manifest). 0, or the refusal with its
// reason in result_msg.
int read_image_header(ImageUse& use, const char* upfw_file, char* result_msg,
                      img_header* header, bool* signed_mode, Trailer* trailer) {
  if (!use.ok()) return fail(result_msg, "analysis_img===open output imager\n");
  ImageSource& image = use.source();
  uint64_t file_size = 0;
  if (image.size(&file_size) != 0) return fail(result_msg, "analysis_img===fstat output imager\n");
  if (file_size < kImgHeaderSize) {
    std::snprintf(result_msg, kResultMsgBytes, "Bad size:%lu \"%s\" is no valid image\n",
                  static_cast<unsigned long>(file_size), upfw_file);
    print_sys_error(result_msg);
    return -1;
  }
  if (const int r = signed_mode_gate(use.image(), image, signed_mode, header, trailer); r != 0) {
    std::snprintf(result_msg, kResultMsgBytes, "%s\n", result_code_text(r));
    return r;
  }
  if (!*signed_mode && image.read(header, sizeof *header) != static_cast<ssize_t>(sizeof *header)) {
    return fail(result_msg, "analysis_img===read output imager\n");
  }
  return 0;
}

// The result of a copy of the "cmd" component that failed, with its
// reason in result_msg.
int copy_failed(CopyResult r, const char* upfw_file, const img_entry& e, uint32_t copied,
                uint32_t got_crc, char* result_msg) {
  if (r == kCopyBadDigest) {
    std::fprintf(stderr, "Signed image refused: %s differs from its SHA-256 in the manifest\n",
                 kExtractPath);
    std::snprintf(result_msg, kResultMsgBytes, "%s\n", result_code_text(kResultComponentDigest));
    return kResultComponentDigest;
  }
  if (r == kCopyIoError) {
    std::snprintf(result_msg, kResultMsgBytes, "write %s faild\n", kExtractPath);
    print_sys_error(result_msg);
    return -1;
  }
  if (r == kCopyShort) {
    std::snprintf(result_msg, kResultMsgBytes,
                  "cmd component of %s is truncated: %u of %u bytes, %s not created\n", upfw_file,
                  copied, e.size, kExtractPath);
  } else {
    std::snprintf(result_msg, kResultMsgBytes,
                  "cmd component of %s is damaged: crc32 0x%08x, expected 0x%08x, %s not "
                  "created\n",
                  upfw_file, got_crc, e.crc32, kExtractPath);
  }
  std::fprintf(stderr, "%s", result_msg);
  return -1;
}

// The extraction with its reason formatted into result_msg
// (kResultMsgBytes bytes).
int extract_cmd(UpdateImage& image, const char* upfw_file, char* result_msg) {
  std::printf("==============name %s=\n", upfw_file);
  ImageUse use(image, upfw_file);
  img_header header{};
  // Signed mode: the program is extracted only from the proven header and
  // digest.
  bool signed_mode = false;
  Trailer trailer;
  if (const int r =
          read_image_header(use, upfw_file, result_msg, &header, &signed_mode, &trailer);
      r != 0) {
    return r;
  }
  for (const img_entry& e : header.entries) {
    if (!img_entry_has_data(e) || std::strncmp(e.name, "cmd", sizeof e.name) != 0) continue;
    std::printf("Create file: %s \n", kExtractPath);
    uint32_t copied = 0, got_crc = 0;
    const int index = static_cast<int>(&e - header.entries);
    const ManifestEntry* signed_entry = signed_mode ? manifest_entry(trailer.manifest, index) : nullptr;
    const CopyResult r =
        copy_img_part(image.platform(), use.source(), kExtractPath, e.offset, e.size, e.crc32,
                      signed_entry != nullptr ? signed_entry->sha256 : nullptr, &copied, &got_crc);
    if (r == kCopied) continue;
    return copy_failed(r, upfw_file, e, copied, got_crc, result_msg);
  }
  return 0;
}

}  // namespace

Outcome analysis_img(UpdateImage& image, const char* upfw_file) {
  char result_msg[kResultMsgBytes] = {};
  const int r = extract_cmd(image, upfw_file, result_msg);
  return {r, result_msg};
}

}  // namespace upd

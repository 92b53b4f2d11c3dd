/*
 * Reads an update image's fixed-size header and prints its entries for the listing option.
 * image_get_header_info opens a use on the image and hands it to image_read_header, which checks
 * the use, then the file size, then reads exactly the header's bytes through image_read_exact.
 * list_upfw_info prints each named entry of that header, then the signature line. Each failure is
 * reported before -1 is returned.
 */
#include "image/header_info.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/report.h"
#include "common/words.h"
#include "image/signed_image.h"
#include "platform/platform.h"

namespace upd {

bool image_read_exact(ImageSource& image, void* buf, size_t count) {
  const ssize_t n = image.read(buf, count);
  if (n == static_cast<ssize_t>(count)) return true;
  // A negative read keeps the errno the read itself set.
  if (n >= 0) errno = ENODATA;  // the file ended early: no error of its own
  print_sys_error("read output imager");
  return false;
}

int image_read_header(ImageUse& use, const char* upfw_file, img_header* header) {
  if (!use.ok()) {
    print_sys_error("open output imager");
    return -1;
  }
  uint64_t size = 0;
  if (use.source().size(&size) != 0) {
    print_sys_error("fstat output imager");
    return -1;
  }
  // A file shorter than the header is refused before any read, so the exact read below is reached
  // only when a whole header can be there.
  if (size < kImgHeaderSize) {
    std::fprintf(stderr, "Bad size: \"%s\" is no valid image\n", upfw_file);
    return -1;
  }
  // Zeroed first, so that a failed read leaves none of the caller's earlier bytes in the header.
  std::memset(header, 0, sizeof *header);
  if (!image_read_exact(use.source(), header, kImgHeaderSize)) return -1;
  return 0;
}

int image_get_header_info(UpdateImage& image, const char* upfw_file, img_header* header) {
  ImageUse use(image, upfw_file);
  return image_read_header(use, upfw_file, header);
}

void print_img_entry(const img_entry& e, bool with_data, bool size_hex) {
  // The name field need not hold a terminating zero: never read past it.
  std::printf("%.*s: \n", static_cast<int>(kImgNameSize), e.name);
  if (with_data) {
    std::printf("offset  = 0x%08X\n", e.offset);
    // The K value rounds down: a size of 3000 bytes prints as 2 K.
    if (size_hex) std::printf("size    = 0x%08X (%u K)\n", e.size, e.size / 1024);
    else std::printf("size    = %u K\n", e.size / 1024);
    std::printf("addr    = 0x%08X\n", e.addr);
    std::printf("flag    = 0x%08X\n", e.flag);
    std::printf("date    = %u/%u/%u\n", date_year(e.date), date_month(e.date), date_day(e.date));
    std::printf("crc32   = 0x%08X\n", e.crc32);
  }
  std::printf("version = %u.%u.%u.%u\n", version_platform(e.version), version_major(e.version),
              version_minor(e.version), version_build(e.version));
}

int list_upfw_info(UpdateImage& image, const char* upfw_file) {
  img_header header;
  if (image_get_header_info(image, upfw_file, &header) != 0) return -1;
  std::printf("Image info: \n");
  for (const img_entry& e : header.entries) {
    // Entries without a name are not shown. A named entry without data prints only its name and
    // version.
    if (e.name[0] == '\0') continue;
    print_img_entry(e, img_entry_has_data(e), false);
  }
  // With keys installed, a signed image's signers close the listing.
  std::fputs(signature_listing_line(image, upfw_file).c_str(), stdout);
  return 0;
}

}  // namespace upd

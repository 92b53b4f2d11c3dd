// Verification of an update image: the CRC-32 of every component it carries.
#pragma once

#include "image/update_image.h"
#include "image/img_format.h"
#include "image/signature.h"

namespace upd {

class Platform;
class RunWatcher;

// Checks every entry with a name, an offset and a size, in index order,
// printing each before its check. 0 when all match, -1 on the first
// mismatch ("check_img_crc %s failed") or file error.
int check_img_crc(UpdateImage& image, const char* upfw_file);
// The same, with the header the pass read and checked the components of in
// *header (filled as far as it was read); `watcher` (nullptr: nobody) sees
// each component's check as a verify phase.
int check_img_crc(UpdateImage& image, const char* upfw_file, img_header* header,
                  RunWatcher* watcher);

// The same check on an image in use by the caller, over `header` as the
// caller read it (nothing is printed for the header), in signed mode: every
// component is read once, and that one read gives both its CRC-32 and its
// SHA-256. A component whose SHA-256 differs from its `manifest` entry is
// refused before its CRC is compared ("Signed image refused: component %u
// differs from its SHA-256", kResultComponentDigest); manifest components
// without a name are hashed but neither printed nor CRC-checked. A
// component in `proven` (nullptr: none) is not read again: its CRC-32 is
// the one the proving pass computed from the bytes whose SHA-256 matched,
// and it is printed and watched as if read. 0, -1 as check_img_crc, or
// kResultComponentDigest.
int check_img_crc_signed(ImageSource& image, const img_header& header, const Manifest& manifest,
                         const ProvenComponents* proven, RunWatcher* watcher);

}  // namespace upd

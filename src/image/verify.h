// Verification of an update image: the CRC-32 of every component it carries.
#pragma once

namespace upd {

// Checks every entry with a name, an offset and a size, in index order,
// printing each before its check. 0 when all match, -1 on the first
// mismatch ("check_img_crc %s failed") or file error.
int check_img_crc(const char* upfw_file);

}  // namespace upd

// Extraction of the update program ("cmd" component) an image carries.
#pragma once

#include "image/update_image.h"

namespace upd {

// Extracts the "cmd" component to "/dev/shm/update" and makes it
// executable. 0 (also without a "cmd" component), or -1 with the reason in
// result_msg (256 bytes).
int analysis_img(UpdateImage& image, const char* upfw_file, char* result_msg);

}  // namespace upd

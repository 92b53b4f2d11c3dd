// Extraction of the update program ("cmd" component) an image carries.
#pragma once

#include "common/outcome.h"
#include "image/update_image.h"

namespace upd {

// Extracts the "cmd" component to "/dev/shm/update" and makes it
// executable. 0 (also without a "cmd" component), or -1 (a signed-mode code
// for a signed image) with its reason as the outcome's message.
Outcome analysis_img(UpdateImage& image, const char* upfw_file);

}  // namespace upd

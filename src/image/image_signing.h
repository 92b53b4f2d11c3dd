// Signing update images on the host (mkupfw): the manifest of an image's
// bytes, and attaching a signature trailer (layout in image/signature.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/signature.h"

namespace upd {

// Splits image bytes into the signed part and an existing trailer: returns
// the length of the part before the trailer (the whole length for an image
// without one) and fills *existing when a well-formed trailer is found.
// false with *error for an image that ends in a damaged trailer.
bool split_signed_image(const std::vector<uint8_t>& image, size_t* signed_length,
                        Trailer* existing, bool* has_trailer, std::string* error);

// The manifest of the first `length` bytes of an image: the header's
// SHA-256 and one entry per component the header carries. false with
// *error when the bytes are shorter than the header or a component reaches
// past `length`.
bool build_manifest(const uint8_t* image, size_t length, Manifest* manifest, std::string* error);

// Signs an image in place: recomputes the manifest of its signed part,
// keeps the signatures of an existing trailer that still verify for the
// recomputed manifest under `known` keys or carry other key ids, adds one
// signature per seed and the given detached records (each must verify
// with the key whose id it names in `known`), and writes the new trailer.
// A key id present twice keeps its latest signature. false with *error.
bool sign_image(std::vector<uint8_t>* image, const std::vector<std::vector<uint8_t>>& seeds,
                const std::vector<SignatureRecord>& detached, const std::vector<PublicKey>& known,
                std::string* error);

// The message to sign for an image's signed part (domain text + manifest),
// for signing elsewhere (openssl pkeyutl -sign -rawin, an HSM).
bool image_signing_message(const std::vector<uint8_t>& image, std::vector<uint8_t>* message,
                           std::string* error);

}  // namespace upd

// Signing update images on the host (mkupfw): the manifest of an image's
// bytes, and attaching its signatures in a signature block (the leading
// layout) or a trailer (layouts in image/signature.h).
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

// The layout of image bytes: leading when the header leaves room for a
// block (header_leaves_block_room) and the block at kSignatureBlockOffset
// carries the magic or is still reserved (all 0xFF); otherwise trailer
// when the image ends in a trailer's magic; otherwise none. A leading
// image whose block is reserved has no signatures yet.
SignatureLayout signed_layout_of(const std::vector<uint8_t>& image);

// The layout sign_image and lay_out_image give an image: keep leaves the
// layout as it is (an image without signatures gets a trailer), stream
// and trailer ask for the leading or the trailer layout.
enum class SigningLayout { keep, stream, trailer };

// Puts the image into `layout` when it is not there yet: into the leading
// layout by moving every component (and all bytes after the header) by
// kSignatureBlockSize and adding that to the header's offsets (CRCs
// unchanged), with the block reserved (0xFF); into the trailer layout by
// removing the block and moving them back. A change of layout changes the
// header, so the signatures the image carried no longer verify: they are
// dropped and *dropped (may be nullptr) says how many. An image left in its
// layout is left as it is. false with *error for a damaged signature
// block or trailer, a component that starts inside the header, an image
// that would pass 4 GiB, or a leading image with bytes after its last
// component.
bool lay_out_image(std::vector<uint8_t>* image, SigningLayout layout, size_t* dropped,
                   std::string* error);

// The manifest of the first `length` bytes of an image: the header's
// SHA-256 and one entry per component the header carries. false with
// *error when the bytes are shorter than the header or a component reaches
// past `length`.
bool build_manifest(const uint8_t* image, size_t length, Manifest* manifest, std::string* error);

// Signs an image in place, first laid out as `layout` asks
// (lay_out_image): recomputes the manifest of its signed part (the leading
// layout: the whole image, which must end with its last component),
// keeps the signatures of an existing trailer that still verify for the
// recomputed manifest under `known` keys or carry other key ids, adds one
// signature per seed and the given detached records (each must verify
// with the key whose id it names in `known`), and writes the new block or
// trailer. A key id present twice keeps its latest signature. false with
// *error.
bool sign_image(std::vector<uint8_t>* image, const std::vector<std::vector<uint8_t>>& seeds,
                const std::vector<SignatureRecord>& detached, const std::vector<PublicKey>& known,
                std::string* error, SigningLayout layout = SigningLayout::keep);

// The message to sign for an image's signed part (domain text + manifest),
// for signing elsewhere (openssl pkeyutl -sign -rawin, an HSM), of the
// image as it stands (lay it out first for another layout).
bool image_signing_message(const std::vector<uint8_t>& image, std::vector<uint8_t>* message,
                           std::string* error);

}  // namespace upd

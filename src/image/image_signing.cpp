/*
 * Signs update images with Ed25519 and finds the signatures they already carry, in one of two
 * layouts. In the leading layout a signature block sits at kSignatureBlockOffset and the
 * components are moved behind it; in the trailer layout a trailer with a footer follows the signed
 * bytes. parts_of tells the layout and parses what is there. build_manifest hashes the header and
 * each component with SHA-256 into the manifest that is signed, and lay_out_image converts between
 * the layouts. sign_image chains these on a copy and writes a block or a fresh trailer only when
 * every step succeeded.
 */
#include "image/image_signing.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "image/img_format.h"

namespace upd {

namespace {

img_header header_of(const std::vector<uint8_t>& image) {
  img_header header;
  std::memcpy(&header, image.data(), kImgHeaderSize);
  return header;
}

// A block of nothing but pad bytes is room reserved for signatures that holds none yet.
bool block_reserved(const uint8_t* block) {
  for (size_t i = 0; i < kSignatureBlockSize; ++i)
    if (block[i] != kSignatureBlockPad) return false;
  return true;
}

}  // namespace

bool split_signed_image(const std::vector<uint8_t>& image, size_t* signed_length,
                        Trailer* existing, bool* has_trailer, std::string* error) {
  *has_trailer = false;
  *signed_length = image.size();
  // An image too short for a header plus a footer, or with no trailer magic in the footer, is all
  // signed part and is not an error.
  if (image.size() < kImgHeaderSize + kTrailerFooterSize) return true;
  const uint8_t* footer = image.data() + image.size() - kTrailerFooterSize;
  if (std::memcmp(footer + 8, kTrailerMagic, 8) != 0) return true;
  uint32_t length = 0;
  std::string why;
  // The footer's length may reach back no further than the end of the header, and the trailer it
  // points to must parse too. Magic with a bad footer or trailer is an error, not an unsigned
  // image.
  if (!parse_trailer_footer(footer, image.size() - kImgHeaderSize, &length, &why) ||
      !parse_trailer(image.data() + image.size() - length, length, image.size(), existing, &why)) {
    *error = "the image ends in a damaged signature trailer: " + why;
    return false;
  }
  *has_trailer = true;
  *signed_length = image.size() - length;
  return true;
}

SignatureLayout signed_layout_of(const std::vector<uint8_t>& image) {
  if (image.size() < kImgHeaderSize) return SignatureLayout::none;
  const uint8_t* block = image.data() + kSignatureBlockOffset;
  // The leading layout is tested first and needs room for the block in the header and a block with
  // magic or only pad bytes. Only otherwise does trailer magic at the very end count.
  if (image.size() >= kLeadingComponentsStart && header_leaves_block_room(header_of(image)) &&
      (has_signature_block_magic(block) || block_reserved(block)))
    return SignatureLayout::leading;
  if (image.size() >= kImgHeaderSize + kTrailerFooterSize &&
      std::memcmp(image.data() + image.size() - 8, kTrailerMagic, 8) == 0)
    return SignatureLayout::trailer;
  return SignatureLayout::none;
}

bool build_manifest(const uint8_t* image, size_t length, Manifest* m, std::string* error) {
  if (length < kImgHeaderSize) {
    *error = "the image is shorter than its header";
    return false;
  }
  img_header header;
  std::memcpy(&header, image, kImgHeaderSize);
  m->signed_length = length;
  sha256(image, kImgHeaderSize, m->header_sha256);
  m->entries.clear();
  for (int i = 0; i < kImgEntryCount; ++i) {
    const img_entry& e = header.entries[i];
    if (!img_entry_has_data(e)) continue;
    // The sum is taken in 64 bits, so offset 0xFFFFF000 with size 0x2000 cannot wrap around to
    // 0x1000 and pass the check.
    if (uint64_t{e.offset} + e.size > length) {
      *error = "component " + std::to_string(i) + " reaches past the end of the image";
      return false;
    }
    ManifestEntry me;
    me.index = static_cast<uint32_t>(i);
    me.offset = e.offset;
    me.size = e.size;
    sha256(image + e.offset, e.size, me.sha256);
    m->entries.push_back(me);
  }
  return true;
}

namespace {

// What an image carries of its signing: its layout, the length of the
// part a manifest covers and the signatures found.
struct SignedParts {
  SignatureLayout layout = SignatureLayout::none;
  size_t signed_length = 0;
  Trailer existing;
  bool has_signatures = false;
};

bool parts_of(const std::vector<uint8_t>& image, SignedParts* p, std::string* error) {
  p->layout = signed_layout_of(image);
  p->signed_length = image.size();
  p->has_signatures = false;
  if (p->layout == SignatureLayout::leading) {
    const uint8_t* block = image.data() + kSignatureBlockOffset;
    // A reserved block without magic means a leading image that has no signatures yet.
    if (!has_signature_block_magic(block)) return true;
    std::string why;
    if (!parse_signature_block(block, &p->existing, &why)) {
      *error = "the image's signature block is damaged: " + why;
      return false;
    }
    p->has_signatures = true;
    return true;
  }
  if (!split_signed_image(image, &p->signed_length, &p->existing, &p->has_signatures, error))
    return false;
  // The layout is set from the trailer actually parsed, not from the magic check alone.
  p->layout = p->has_signatures ? SignatureLayout::trailer : SignatureLayout::none;
  return true;
}

// Moves the components of the first `length` bytes of *image behind a
// reserved signature block (the bytes after them are dropped).
bool move_behind_block(std::vector<uint8_t>* image, size_t length, std::string* error) {
  img_header header = header_of(*image);
  for (int i = 0; i < kImgEntryCount; ++i) {
    img_entry& e = header.entries[i];
    if (!img_entry_has_data(e)) continue;
    if (e.offset < kImgHeaderSize) {
      *error = "component " + std::to_string(i) + " starts inside the header";
      return false;
    }
    // Each data offset grows by kSignatureBlockSize and must still fit 32 bits together with its
    // size. The shifted header is a local copy, so a refusal here leaves *image untouched.
    if (uint64_t{e.offset} + e.size + kSignatureBlockSize > UINT32_MAX) {
      *error = "the image would pass 4 GiB";
      return false;
    }
    e.offset += kSignatureBlockSize;
  }
  // Bytes after the last component are refused here, before anything moves, since
  // manifest_of_image refuses a leading image that does not end with its last component. length
  // excludes an old trailer, so that does not count.
  if (length > header_components_end(header_of(*image))) {
    *error = "the image has " + std::to_string(length - header_components_end(header_of(*image))) +
             " bytes after its last component";
    return false;
  }
  // Cutting to length drops any old trailer. The inserted pad bytes then move everything from
  // kSignatureBlockOffset on back by kSignatureBlockSize, matching the shifted offsets.
  image->resize(length);
  std::memcpy(image->data(), &header, kImgHeaderSize);
  image->insert(image->begin() + kSignatureBlockOffset, kSignatureBlockSize, kSignatureBlockPad);
  return true;
}

// Removes the signature block of a leading image and moves the components
// back behind the header.
void move_before_block(std::vector<uint8_t>* image) {
  img_header header = header_of(*image);
  for (img_entry& e : header.entries) {
    // The reverse shift; the block and any signatures in it are erased with it.
    if (img_entry_has_data(e)) e.offset -= kSignatureBlockSize;
  }
  std::memcpy(image->data(), &header, kImgHeaderSize);
  image->erase(image->begin() + kSignatureBlockOffset,
               image->begin() + kSignatureBlockOffset + kSignatureBlockSize);
}

bool manifest_of_image(const std::vector<uint8_t>& image, std::vector<uint8_t>* manifest_bytes,
                       SignedParts* parts, std::string* error) {
  Manifest m;
  if (!parts_of(image, parts, error) ||
      !build_manifest(image.data(), parts->signed_length, &m, error))
    return false;
  if (parts->layout == SignatureLayout::leading) {
    const uint64_t end = header_components_end(header_of(image));
    // A leading image has no trailer to cut off, so it must end exactly with its last component.
    if (end != image.size()) {
      *error = "the image has " + std::to_string(image.size() - end) +
               " bytes after its last component";
      return false;
    }
  }
  *manifest_bytes = encode_manifest(m);
  return true;
}

void put_record(std::vector<SignatureRecord>* records, const SignatureRecord& r) {
  for (SignatureRecord& old : *records) {
    // There is one record per key id: a new signature by the same key replaces the old one in
    // place.
    if (std::memcmp(old.key_id, r.key_id, kKeyIdSize) == 0) {
      old = r;
      return;
    }
  }
  records->push_back(r);
}

}  // namespace

bool lay_out_image(std::vector<uint8_t>* image, SigningLayout layout, size_t* dropped,
                   std::string* error) {
  SignedParts parts;
  if (dropped != nullptr) *dropped = 0;
  if (!parts_of(*image, &parts, error)) return false;
  const bool leading = parts.layout == SignatureLayout::leading;
  // stream stands for the leading layout. A leading image asked for stream, or a non-leading image
  // asked for any other layout but keep, is left as it is.
  if (layout == SigningLayout::keep || (layout == SigningLayout::stream) == leading) return true;
  if (leading) {
    move_before_block(image);
  } else if (!move_behind_block(image, parts.signed_length, error)) {
    return false;
  }
  // Signatures found before the move are reported as dropped, because the block or trailer that
  // held them is gone.
  if (dropped != nullptr && parts.has_signatures) *dropped = parts.existing.signatures.size();
  return true;
}

bool image_signing_message(const std::vector<uint8_t>& image, std::vector<uint8_t>* message,
                           std::string* error) {
  std::vector<uint8_t> manifest_bytes;
  SignedParts parts;
  if (!manifest_of_image(image, &manifest_bytes, &parts, error)) return false;
  *message = signing_message(manifest_bytes);
  return true;
}

namespace {

// The signatures for `message`: those of `parts` made for exactly
// `manifest_bytes`, one per seed and the detached ones (checked).
bool signature_records(const SignedParts& parts, const std::vector<uint8_t>& manifest_bytes,
                       const std::vector<std::vector<uint8_t>>& seeds,
                       const std::vector<SignatureRecord>& detached,
                       const std::vector<PublicKey>& known, std::vector<SignatureRecord>* records,
                       std::string* error) {
  const std::vector<uint8_t> message = signing_message(manifest_bytes);
  // Signatures made for exactly these bytes stay (another signer's, added
  // earlier); those of an image that changed since are dropped.
  if (parts.has_signatures && parts.existing.manifest_bytes == manifest_bytes)
    *records = parts.existing.signatures;
  for (const std::vector<uint8_t>& seed : seeds) {
    if (seed.size() != kEd25519SeedSize) {
      *error = "a private key is not 32 bytes";
      return false;
    }
    uint8_t pk[kEd25519PublicKeySize];
    ed25519_public_from_seed(seed.data(), pk);
    SignatureRecord r;
    key_id_of(pk, r.key_id);
    ed25519_sign(seed.data(), message, r.signature);
    put_record(records, r);
  }
  // Detached signatures come after the seeds, so one for a key a seed also signed with replaces
  // that seed's record. Each must verify against the known keys before it is added.
  for (const SignatureRecord& r : detached) {
    if (check_signature(r, message, known) != SignatureStatus::kVerified) {
      *error = "the signature for key " + key_id_text(r.key_id) +
               " does not verify for this image's manifest";
      return false;
    }
    put_record(records, r);
  }
  if (records->empty()) {
    *error = "no signature to attach";
    return false;
  }
  // The count is taken after merging, so replaced records are not counted twice.
  if (records->size() > kMaxSignatures) {
    *error = "more than " + std::to_string(kMaxSignatures) + " signatures";
    return false;
  }
  return true;
}

}  // namespace

bool sign_image(std::vector<uint8_t>* image, const std::vector<std::vector<uint8_t>>& seeds,
                const std::vector<SignatureRecord>& detached, const std::vector<PublicKey>& known,
                std::string* error, SigningLayout layout) {
  if (!crypto_ready()) {
    *error = "the crypto library cannot start";
    return false;
  }
  // All the work happens on a copy, so *image stays as it was whenever a step fails.
  std::vector<uint8_t> laid_out = *image;
  std::vector<uint8_t> manifest_bytes;
  SignedParts parts;
  std::vector<SignatureRecord> records;
  // The manifest is built from the laid-out copy, so it hashes the header with the offsets as they
  // are after any move.
  if (!lay_out_image(&laid_out, layout, nullptr, error) ||
      !manifest_of_image(laid_out, &manifest_bytes, &parts, error) ||
      !signature_records(parts, manifest_bytes, seeds, detached, known, &records, error))
    return false;
  if (parts.layout == SignatureLayout::leading) {
    const std::vector<uint8_t> block = encode_signature_block(manifest_bytes, records);
    // The encoded block is copied over the reserved or old block in place; the image's length does
    // not change.
    std::copy(block.begin(), block.end(), laid_out.begin() + kSignatureBlockOffset);
  } else {
    // Cutting to signed_length removes an old trailer before the new one is appended.
    laid_out.resize(parts.signed_length);
    const std::vector<uint8_t> trailer = encode_trailer(manifest_bytes, records);
    laid_out.insert(laid_out.end(), trailer.begin(), trailer.end());
  }
  *image = std::move(laid_out);
  return true;
}

}  // namespace upd

#include "image/image_signing.h"

#include <cstring>

#include "image/img_format.h"

namespace upd {

bool split_signed_image(const std::vector<uint8_t>& image, size_t* signed_length,
                        Trailer* existing, bool* has_trailer, std::string* error) {
  *has_trailer = false;
  *signed_length = image.size();
  if (image.size() < kImgHeaderSize + kTrailerFooterSize) return true;
  const uint8_t* footer = image.data() + image.size() - kTrailerFooterSize;
  if (std::memcmp(footer + 8, kTrailerMagic, 8) != 0) return true;
  uint32_t length = 0;
  std::string why;
  if (!parse_trailer_footer(footer, image.size() - kImgHeaderSize, &length, &why) ||
      !parse_trailer(image.data() + image.size() - length, length, image.size(), existing, &why)) {
    *error = "the image ends in a damaged signature trailer: " + why;
    return false;
  }
  *has_trailer = true;
  *signed_length = image.size() - length;
  return true;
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

bool manifest_of_image(const std::vector<uint8_t>& image, std::vector<uint8_t>* manifest_bytes,
                       Trailer* existing, bool* has_trailer, size_t* signed_length,
                       std::string* error) {
  Manifest m;
  if (!split_signed_image(image, signed_length, existing, has_trailer, error) ||
      !build_manifest(image.data(), *signed_length, &m, error))
    return false;
  *manifest_bytes = encode_manifest(m);
  return true;
}

void put_record(std::vector<SignatureRecord>* records, const SignatureRecord& r) {
  for (SignatureRecord& old : *records) {
    if (std::memcmp(old.key_id, r.key_id, kKeyIdSize) == 0) {
      old = r;
      return;
    }
  }
  records->push_back(r);
}

}  // namespace

bool image_signing_message(const std::vector<uint8_t>& image, std::vector<uint8_t>* message,
                           std::string* error) {
  std::vector<uint8_t> manifest_bytes;
  Trailer existing;
  bool has_trailer = false;
  size_t signed_length = 0;
  if (!manifest_of_image(image, &manifest_bytes, &existing, &has_trailer, &signed_length, error))
    return false;
  *message = signing_message(manifest_bytes);
  return true;
}

bool sign_image(std::vector<uint8_t>* image, const std::vector<std::vector<uint8_t>>& seeds,
                const std::vector<SignatureRecord>& detached, const std::vector<PublicKey>& known,
                std::string* error) {
  if (!crypto_ready()) {
    *error = "the crypto library cannot start";
    return false;
  }
  std::vector<uint8_t> manifest_bytes;
  Trailer existing;
  bool has_trailer = false;
  size_t signed_length = 0;
  if (!manifest_of_image(*image, &manifest_bytes, &existing, &has_trailer, &signed_length, error))
    return false;
  const std::vector<uint8_t> message = signing_message(manifest_bytes);

  std::vector<SignatureRecord> records;
  // Signatures made for exactly these bytes stay (another signer's, added
  // earlier); those of an image that changed since are dropped.
  if (has_trailer && existing.manifest_bytes == manifest_bytes) records = existing.signatures;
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
    put_record(&records, r);
  }
  for (const SignatureRecord& r : detached) {
    if (check_signature(r, message, known) != SignatureStatus::kVerified) {
      *error = "the signature for key " + key_id_text(r.key_id) +
               " does not verify for this image's manifest";
      return false;
    }
    put_record(&records, r);
  }
  if (records.empty()) {
    *error = "no signature to attach";
    return false;
  }
  if (records.size() > kMaxSignatures) {
    *error = "more than " + std::to_string(kMaxSignatures) + " signatures";
    return false;
  }
  image->resize(signed_length);
  const std::vector<uint8_t> trailer = encode_trailer(manifest_bytes, records);
  image->insert(image->end(), trailer.begin(), trailer.end());
  return true;
}

}  // namespace upd

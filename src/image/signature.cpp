/*
 * Encodes and parses the signed-image manifest, the signature trailer and the fixed-size signature
 * block, and wraps libsodium's SHA-256 and Ed25519 together with the PEM key forms.
 * encode_manifest produces the bytes that signing_message prefixes with the domain text, and
 * encode_trailer or encode_signature_block packs those same bytes with the signature records. On
 * reading, parse_trailer and parse_signature_block check every stored length against the others
 * and call parse_manifest. Only then does take_signed_parts copy the raw manifest bytes and
 * records into a Trailer, so that check_signature verifies over exactly the stored bytes. All
 * integers pass through the little-endian put and get helpers.
 */
#include "image/signature.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace upd {

namespace {

// Sha256 keeps the libsodium state in its own 128-byte buffer, and the header restates the
// library's sizes as plain constants, so these asserts stop the build if the two ever disagree.
static_assert(sizeof(crypto_hash_sha256_state) <= 128, "Sha256 keeps the state in place");
static_assert(crypto_sign_ed25519_PUBLICKEYBYTES == kEd25519PublicKeySize);
static_assert(crypto_sign_ed25519_SEEDBYTES == kEd25519SeedSize);
static_assert(crypto_sign_ed25519_BYTES == kEd25519SignatureSize);
static_assert(crypto_hash_sha256_BYTES == kSha256Size);

// Little-endian: byte i holds bits 8i to 8i+7, so put32(p, 0x01020304) writes 04 03 02 01.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Reads back what put32 wrote, starting from the top byte, so the bytes 04 03 02 01 give
// 0x01020304.
uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// DER prefixes of the only key forms accepted: PKCS#8 v1 with the Ed25519
// OID and a 32-byte OCTET STRING, and SubjectPublicKeyInfo with the
// Ed25519 OID and a 256-bit BIT STRING.
constexpr uint8_t kPkcs8Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                    0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr uint8_t kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                   0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
static_assert(sizeof kPkcs8Prefix == 16 && sizeof kSpkiPrefix == 12);

// The DER bytes of the single PEM block labelled `label`.
bool pem_block(const std::string& text, const char* label, std::vector<uint8_t>* der,
               std::string* why) {
  // A block whose BEGIN line starts the text or follows a newline is accepted, and text before
  // BEGIN or after END is ignored; a second BEGIN inside the block or anywhere after its END is
  // refused.
  const std::string begin = std::string("-----BEGIN ") + label + "-----";
  const std::string end = std::string("-----END ") + label + "-----";
  const size_t b = text.find(begin);
  if (b == std::string::npos) {
    *why = "no \"" + begin + "\" line";
    return false;
  }
  // With b == 0 the BEGIN line starts the text and passes; "x-----BEGIN ..." is refused.
  if (b != 0 && text[b - 1] != '\n') {
    *why = "\"" + begin + "\" does not start a line";
    return false;
  }
  const size_t body = b + begin.size();
  // END is searched from the end of the BEGIN line, so an END placed before BEGIN is never
  // matched.
  const size_t e = text.find(end, body);
  if (e == std::string::npos) {
    *why = "no \"" + end + "\" line";
    return false;
  }
  if (text.find("-----BEGIN ", body) < e || text.find("-----BEGIN ", e) != std::string::npos) {
    *why = "more than one PEM block";
    return false;
  }
  std::string b64;
  // Only CR and LF are dropped; spaces or tabs stay in b64 and make the Base64 decode below fail.
  for (size_t i = body; i < e; ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') continue;
    b64.push_back(c);
  }
  // The accepted keys are 44 and 48 DER bytes, which is 60 and 64 Base64 characters, well inside
  // 256; decoding never yields more bytes than characters, so a buffer of b64.size() bytes is
  // large enough.
  if (b64.empty() || b64.size() > 256) {
    *why = "a key body of " + std::to_string(b64.size()) + " Base64 characters";
    return false;
  }
  der->assign(b64.size(), 0);
  size_t n = 0;
  const char* rest = nullptr;
  // No characters are passed to be ignored, and rest must reach the end of b64, so anything after
  // a complete Base64 value is refused rather than silently dropped.
  if (sodium_base642bin(der->data(), der->size(), b64.data(), b64.size(), nullptr, &n, &rest,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      rest != b64.data() + b64.size()) {
    *why = "the key body is not valid Base64";
    return false;
  }
  der->resize(n);
  return true;
}

bool parse_key_der(const std::string& text, const char* label, const uint8_t* prefix,
                   size_t prefix_size, uint8_t out[32], std::string* why) {
  std::vector<uint8_t> der;
  if (!pem_block(text, label, &der, why)) return false;
  // The DER must be exactly the prefix plus 32 key bytes (44 for a public key, 48 for a private
  // one); the message picks "public" when the prefix is the 12-byte SPKI one.
  if (der.size() != prefix_size + 32 || std::memcmp(der.data(), prefix, prefix_size) != 0) {
    *why = std::string("not an Ed25519 ") + (prefix_size == sizeof kSpkiPrefix ? "public" : "private") +
           " key";
    return false;
  }
  std::memcpy(out, der.data() + prefix_size, 32);
  return true;
}

std::string pem_of(const char* label, const uint8_t* prefix, size_t prefix_size,
                   const uint8_t key[32]) {
  // 48 bytes hold the longer PKCS#8 prefix (16) plus the key; the SPKI form fills only 44.
  uint8_t der[48];
  std::memcpy(der, prefix, prefix_size);
  std::memcpy(der + prefix_size, key, 32);
  // The encoded length includes a terminator: 48 bytes give 64 characters plus the NUL, and the
  // Base64 is written as one unwrapped line.
  char b64[sodium_base64_ENCODED_LEN(48, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, der, prefix_size + 32, sodium_base64_VARIANT_ORIGINAL);
  return std::string("-----BEGIN ") + label + "-----\n" + b64 + "\n-----END " + label + "-----\n";
}

// The signatures' bytes (count, records) after *out.
void append_signatures(const std::vector<SignatureRecord>& signatures, std::vector<uint8_t>* out) {
  // Writes a 32-bit count word, then one 72-byte record per signature: key id first, then the
  // signature.
  uint8_t word[4];
  put32(word, static_cast<uint32_t>(signatures.size()));
  out->insert(out->end(), word, word + 4);
  for (const SignatureRecord& s : signatures) {
    out->insert(out->end(), s.key_id, s.key_id + kKeyIdSize);
    out->insert(out->end(), s.signature, s.signature + kEd25519SignatureSize);
  }
}

// Keeps the manifest bytes at `manifest` and the `count` signature records
// behind them (checked already) in *t.
void take_signed_parts(const uint8_t* manifest, uint32_t manifest_length, uint32_t count,
                       Trailer* t) {
  // The caller must already have matched the lengths; record i starts at manifest +
  // manifest_length + 4 + 72*i, where the 4 skips the count word.
  t->manifest_bytes.assign(manifest, manifest + manifest_length);
  const uint8_t* sigs = manifest + manifest_length;
  t->signatures.assign(count, SignatureRecord{});
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* r = sigs + 4 + i * kSignatureRecordSize;
    std::memcpy(t->signatures[i].key_id, r, kKeyIdSize);
    std::memcpy(t->signatures[i].signature, r + kKeyIdSize, kEd25519SignatureSize);
  }
}

}  // namespace

// sodium_init gives 0 on first start, 1 when already started and -1 on failure, so only failure
// yields false.
bool crypto_ready() {
  // Safe to call again: once the library has started, it returns 1 at once.
  return sodium_init() >= 0;
}

// Call order is construction, any number of update calls, then one final that writes the digest.
Sha256::Sha256() {
  static_assert(sizeof state_ >= sizeof(crypto_hash_sha256_state));
  crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_));
}

void Sha256::update(const void* data, size_t length) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_),
                            static_cast<const unsigned char*>(data), length);
}

void Sha256::final(uint8_t digest[kSha256Size]) {
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), digest);
}

// One-shot form of Sha256 for data held entirely in memory.
void sha256(const void* data, size_t length, uint8_t digest[kSha256Size]) {
  crypto_hash_sha256(digest, static_cast<const unsigned char*>(data), length);
}

void key_id_of(const uint8_t key[kEd25519PublicKeySize], uint8_t id[kKeyIdSize]) {
  uint8_t digest[kSha256Size];
  sha256(key, kEd25519PublicKeySize, digest);
  std::memcpy(id, digest, kKeyIdSize);
}

std::string key_id_text(const uint8_t id[kKeyIdSize]) {
  char text[2 * kKeyIdSize + 1];
  // Each snprintf writes two digits plus a NUL that the next pass overwrites; the last NUL lands
  // at text[16] and ends the string.
  for (size_t i = 0; i < kKeyIdSize; ++i) std::snprintf(text + 2 * i, 3, "%02x", id[i]);
  return text;
}

PublicKey make_public_key(const uint8_t key[kEd25519PublicKeySize]) {
  PublicKey k;
  std::memcpy(k.key, key, kEd25519PublicKeySize);
  key_id_of(k.key, k.id);
  return k;
}

std::vector<uint8_t> encode_manifest(const Manifest& m) {
  // The zero fill leaves each entry's reserved word at offset 12 as 0, which parse_manifest
  // requires; two entries give 56 + 2*48 = 152 bytes.
  std::vector<uint8_t> out(kManifestFixedSize + m.entries.size() * kManifestEntrySize, 0);
  std::memcpy(out.data(), kManifestTag, 8);
  put32(&out[8], kManifestVersion);
  put32(&out[12], static_cast<uint32_t>(m.entries.size()));
  put64(&out[16], m.signed_length);
  std::memcpy(&out[24], m.header_sha256, kSha256Size);
  uint8_t* p = out.data() + kManifestFixedSize;
  // Entries are written in the order given, without sorting or counting them; parse_manifest
  // refuses more than 7 or indexes that do not strictly ascend.
  for (const ManifestEntry& e : m.entries) {
    put32(p, e.index);
    put32(p + 4, e.offset);
    put32(p + 8, e.size);
    std::memcpy(p + 16, e.sha256, kSha256Size);
    p += kManifestEntrySize;
  }
  return out;
}

std::vector<uint8_t> signing_message(const std::vector<uint8_t>& manifest_bytes) {
  // The domain text is copied without its terminator.
  constexpr size_t kDomain = sizeof kSignatureDomain - 1;
  std::vector<uint8_t> msg(kDomain + manifest_bytes.size());
  std::memcpy(msg.data(), kSignatureDomain, kDomain);
  // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (!manifest_bytes.empty()) std::memcpy(msg.data() + kDomain, manifest_bytes.data(), manifest_bytes.size());
  return msg;
}

bool parse_manifest(const uint8_t* data, size_t length, Manifest* m, std::string* why) {
  // The length is checked first so the 8-byte tag comparison stays inside the data.
  if (length < kManifestFixedSize || std::memcmp(data, kManifestTag, 8) != 0) {
    *why = "no manifest tag";
    return false;
  }
  if (get32(data + 8) != kManifestVersion) {
    *why = "manifest version " + std::to_string(get32(data + 8)) + " is not known";
    return false;
  }
  const uint32_t n = get32(data + 12);
  // n is bounded by 7 before it is multiplied, so n*48 cannot wrap; for n = 2 the length must be
  // exactly 152.
  if (n > kMaxManifestEntries || length != kManifestFixedSize + n * kManifestEntrySize) {
    *why = "manifest length does not match its entry count";
    return false;
  }
  m->signed_length = get64(data + 16);
  std::memcpy(m->header_sha256, data + 24, kSha256Size);
  // Entries are cleared before filling; on a failure *m is left partly filled.
  m->entries.clear();
  const uint8_t* p = data + kManifestFixedSize;
  for (uint32_t i = 0; i < n; ++i, p += kManifestEntrySize) {
    ManifestEntry e;
    e.index = get32(p);
    e.offset = get32(p + 4);
    e.size = get32(p + 8);
    // Indexes must be below 7 and strictly ascending, so duplicates are refused; the reserved word
    // must be 0.
    if (e.index >= kMaxManifestEntries || get32(p + 12) != 0 ||
        (!m->entries.empty() && e.index <= m->entries.back().index)) {
      *why = "manifest entry " + std::to_string(i) + " is malformed";
      return false;
    }
    std::memcpy(e.sha256, p + 16, kSha256Size);
    m->entries.push_back(e);
  }
  return true;
}

std::vector<uint8_t> encode_trailer(const std::vector<uint8_t>& manifest_bytes,
                                    const std::vector<SignatureRecord>& signatures) {
  // The footer's trailer length counts the footer itself: a 152-byte manifest plus 4 plus one
  // 72-byte record plus 16 gives 244.
  std::vector<uint8_t> out(manifest_bytes);
  append_signatures(signatures, &out);
  uint8_t footer[kTrailerFooterSize];
  put32(footer, static_cast<uint32_t>(out.size() + kTrailerFooterSize));
  put32(footer + 4, static_cast<uint32_t>(manifest_bytes.size()));
  std::memcpy(footer + 8, kTrailerMagic, 8);
  out.insert(out.end(), footer, footer + kTrailerFooterSize);
  return out;
}

bool parse_trailer_footer(const uint8_t footer[kTrailerFooterSize], uint64_t file_size,
                          uint32_t* trailer_length, std::string* why) {
  if (std::memcmp(footer + 8, kTrailerMagic, 8) != 0) {
    *why = "no signature trailer";
    return false;
  }
  const uint32_t length = get32(footer);
  // The smallest trailer has an entry-less manifest and one record: 56 + 4 + 72 + 16 = 148; the
  // largest is 1564.
  constexpr size_t kMin = kManifestFixedSize + 4 + kSignatureRecordSize + kTrailerFooterSize;
  if (length < kMin || length > kMaxTrailerSize || length > file_size) {
    *why = "signature trailer length " + std::to_string(length) + " is impossible";
    return false;
  }
  *trailer_length = length;
  return true;
}

bool parse_trailer(const uint8_t* data, size_t length, uint64_t file_size, Trailer* t,
                   std::string* why) {
  uint32_t trailer_length = 0;
  // The length is checked before data + length - 16 is formed, so a short buffer is never read
  // before its start.
  if (length < kTrailerFooterSize ||
      !parse_trailer_footer(data + length - kTrailerFooterSize, file_size, &trailer_length, why))
    return false;
  // The caller must pass exactly the trailer, that is the file's last trailer_length bytes.
  if (trailer_length != length) {
    *why = "signature trailer length does not match";
    return false;
  }
  const uint32_t manifest_length = get32(data + length - kTrailerFooterSize + 4);
  // At least the 4-byte count word must follow the manifest; length is at least 148 here, so the
  // subtraction cannot underflow.
  if (manifest_length > length - kTrailerFooterSize - 4) {
    *why = "manifest length is impossible";
    return false;
  }
  if (!parse_manifest(data, manifest_length, &t->manifest, why)) return false;
  const uint8_t* sigs = data + manifest_length;
  const uint32_t count = get32(sigs);
  // Bounding count by 16 keeps count*72 small, and the parts plus the footer must add up to the
  // trailer length exactly.
  if (count == 0 || count > kMaxSignatures ||
      manifest_length + 4 + count * kSignatureRecordSize + kTrailerFooterSize != length) {
    *why = "signature count does not match the trailer";
    return false;
  }
  // The footer check has already ensured length ≤ file_size, so file_size - length cannot wrap;
  // the manifest must cover every byte before the trailer.
  if (t->manifest.signed_length != file_size - length) {
    *why = "signed length does not match the file";
    return false;
  }
  take_signed_parts(data, manifest_length, count, t);
  return true;
}

std::vector<uint8_t> encode_signature_block(const std::vector<uint8_t>& manifest_bytes,
                                            const std::vector<SignatureRecord>& signatures) {
  // The block holds the same manifest-plus-signatures bytes as the trailer, behind a 16-byte head
  // and with no footer.
  std::vector<uint8_t> parts(manifest_bytes);
  append_signatures(signatures, &parts);
  // At most 7 entries and 16 signatures fit (signature.h); more never
  // leave the block's bounds (the block then does not parse).
  parts.resize(std::min(parts.size(), kSignatureBlockSize - kSignatureBlockHeadSize));
  std::vector<uint8_t> out(kSignatureBlockSize, kSignatureBlockPad);
  std::memcpy(out.data(), kSignatureBlockMagic, 8);
  // The used length counts the head: 152 + 4 + 72 = 228 bytes of parts give 244, and bytes 244 to
  // 2047 stay 0xFF.
  put32(&out[8], static_cast<uint32_t>(kSignatureBlockHeadSize + parts.size()));
  put32(&out[12], static_cast<uint32_t>(manifest_bytes.size()));
  std::copy(parts.begin(), parts.end(), out.begin() + kSignatureBlockHeadSize);
  return out;
}

// Each component at offset 4096 or later leaves bytes 2048 to 4095 free for the block; a header
// with no data-carrying entry returns false.
bool header_leaves_block_room(const img_header& header) {
  bool any = false;
  for (const img_entry& e : header.entries) {
    if (!img_entry_has_data(e)) continue;
    if (e.offset < kLeadingComponentsStart) return false;
    any = true;
  }
  return any;
}

// The sum is computed in 64 bits so that offset + size cannot wrap; offset 4096 with size 100
// gives an end of 4196.
uint64_t header_components_end(const img_header& header) {
  uint64_t end = kImgHeaderSize;
  for (const img_entry& e : header.entries) {
    if (img_entry_has_data(e) && uint64_t{e.offset} + e.size > end) end = uint64_t{e.offset} + e.size;
  }
  return end;
}

bool has_signature_block_magic(const uint8_t* block) {
  return std::memcmp(block, kSignatureBlockMagic, 8) == 0;
}

bool parse_signature_block(const uint8_t* block, Trailer* t, std::string* why) {
  if (!has_signature_block_magic(block)) {
    *why = "no signature block";
    return false;
  }
  const uint32_t used = get32(block + 8);
  const uint32_t manifest_length = get32(block + 12);
  // The minimum is 16 + 56 + 4 + 72 = 148; with used ≥ 148, the subtraction in the manifest-length
  // check cannot underflow.
  constexpr size_t kMin = kSignatureBlockHeadSize + kManifestFixedSize + 4 + kSignatureRecordSize;
  if (used < kMin || used > kSignatureBlockSize ||
      manifest_length > used - kSignatureBlockHeadSize - 4) {
    *why = "signature block lengths do not add up";
    return false;
  }
  const uint8_t* manifest = block + kSignatureBlockHeadSize;
  if (!parse_manifest(manifest, manifest_length, &t->manifest, why)) return false;
  const uint32_t count = get32(manifest + manifest_length);
  // count ≤ 16 keeps the product small, and head, manifest, count word and records must add up to
  // used exactly.
  if (count == 0 || count > kMaxSignatures ||
      kSignatureBlockHeadSize + manifest_length + 4 + count * kSignatureRecordSize != used) {
    *why = "signature count does not match the signature block";
    return false;
  }
  // Every byte past used must be the pad byte, so each manifest and signature set has only one
  // valid block encoding.
  for (size_t at = used; at < kSignatureBlockSize; ++at) {
    if (block[at] != kSignatureBlockPad) {
      *why = "signature block padding is not 0xFF at byte " + std::to_string(at);
      return false;
    }
  }
  // Unlike parse_trailer, the manifest's signed_length is not compared with anything here.
  take_signed_parts(manifest, manifest_length, count, t);
  return true;
}

void ed25519_public_from_seed(const uint8_t seed[kEd25519SeedSize],
                              uint8_t key[kEd25519PublicKeySize]) {
  // The 64-byte secret key expanded from the seed is wiped, and only the public key is returned.
  unsigned char sk[crypto_sign_ed25519_SECRETKEYBYTES];
  crypto_sign_ed25519_seed_keypair(key, sk, seed);
  sodium_memzero(sk, sizeof sk);
}

void ed25519_sign(const uint8_t seed[kEd25519SeedSize], const std::vector<uint8_t>& message,
                  uint8_t signature[kEd25519SignatureSize]) {
  unsigned char pk[crypto_sign_ed25519_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_ed25519_SECRETKEYBYTES];
  // The secret key is derived again from the seed on every call and wiped once signing is done.
  crypto_sign_ed25519_seed_keypair(pk, sk, seed);
  crypto_sign_ed25519_detached(signature, nullptr, message.data(), message.size(), sk);
  sodium_memzero(sk, sizeof sk);
}

bool ed25519_verify(const uint8_t key[kEd25519PublicKeySize], const std::vector<uint8_t>& message,
                    const uint8_t signature[kEd25519SignatureSize]) {
  // If the library cannot start, the signature counts as not verified.
  if (!crypto_ready()) return false;
  return crypto_sign_ed25519_verify_detached(signature, message.data(), message.size(), key) == 0;
}

void ed25519_generate(uint8_t seed[kEd25519SeedSize], uint8_t key[kEd25519PublicKeySize]) {
  crypto_ready();
  // The seed is 32 random bytes from libsodium's generator, and the public key is derived from it.
  randombytes_buf(seed, kEd25519SeedSize);
  ed25519_public_from_seed(seed, key);
}

bool parse_public_key_pem(const std::string& text, uint8_t key[kEd25519PublicKeySize],
                          std::string* why) {
  return parse_key_der(text, "PUBLIC KEY", kSpkiPrefix, sizeof kSpkiPrefix, key, why);
}

bool parse_private_key_pem(const std::string& text, uint8_t seed[kEd25519SeedSize],
                           std::string* why) {
  return parse_key_der(text, "PRIVATE KEY", kPkcs8Prefix, sizeof kPkcs8Prefix, seed, why);
}

std::string public_key_pem(const uint8_t key[kEd25519PublicKeySize]) {
  return pem_of("PUBLIC KEY", kSpkiPrefix, sizeof kSpkiPrefix, key);
}

std::string private_key_pem(const uint8_t seed[kEd25519SeedSize]) {
  return pem_of("PRIVATE KEY", kPkcs8Prefix, sizeof kPkcs8Prefix, seed);
}

// Every key whose 8-byte id matches is tried, since several keys may share an id; the result is
// kVerified if any verifies, kBadSignature if ids matched but none verified, and kUnknownKey if no
// id matched.
SignatureStatus check_signature(const SignatureRecord& record, const std::vector<uint8_t>& message,
                                const std::vector<PublicKey>& keys) {
  bool known = false;
  for (const PublicKey& k : keys) {
    if (std::memcmp(k.id, record.key_id, kKeyIdSize) != 0) continue;
    known = true;
    if (ed25519_verify(k.key, message, record.signature)) return SignatureStatus::kVerified;
  }
  return known ? SignatureStatus::kBadSignature : SignatureStatus::kUnknownKey;
}

}  // namespace upd

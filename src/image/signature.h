// Signed update images: the signature block or trailer, its manifest and
// the Ed25519 keys that sign it.
//
// A signed image is an image as img_format.h describes it with its manifest
// and signatures in one of two places. Readers of the header and of the
// component ranges find the components by their offset and size alone, so
// neither place changes anything for them.
//
// The leading layout (what mkupfw writes by default): a signature block of
// kSignatureBlockSize bytes right after the header, the components from
// kLeadingComponentsStart on; a stream reads the signature before any
// component.
//
//   [ header 2048 ][ signature block 2048 ][ components ... ]
//   <------------------ signed length ------------------------>
//
// Signature block (little-endian), exactly kSignatureBlockSize bytes:
//   offset  size  field
//        0     8  magic "UPFWSIGB"
//        8     4  used length: this head, the manifest and the signatures
//       12     4  manifest length
//       16        the manifest, then the signatures (formats below)
//     used        0xFF up to kSignatureBlockSize
//
// The trailer layout: the manifest and signatures follow the components.
//
//   [ header 2048 | components ... ]  [ manifest | signatures | footer ]
//   <----------- signed length ----->  <------- trailer length ------->
//
// Manifest (little-endian), kManifestFixedSize + n * kManifestEntrySize:
//   offset  size  field
//        0     8  tag "UPFWMANI"
//        8     4  format version, 1
//       12     4  n: number of entries that follow, 0..7
//       16     8  signed length: bytes of the file it covers, from 0;
//                 the trailer starts right behind them (leading layout:
//                 the end of the last component, the file's length)
//       24    32  SHA-256 of the 2048-byte header
//       56  48*n  entries, index ascending, one per header entry that
//                 carries a component:
//                   0  4  index 0..6
//                   4  4  offset (as in the header)
//                   8  4  size (as in the header)
//                  12  4  reserved, 0
//                  16 32  SHA-256 of the component's size bytes
// Signatures, 4 + m * kSignatureRecordSize:
//        0     4  m: number of signatures, 1..kMaxSignatures
//        4  72*m  records: key id (8 bytes), Ed25519 signature (64 bytes)
// Footer, the last kTrailerFooterSize bytes of the file:
//        0     4  trailer length: manifest + signatures + footer
//        4     4  manifest length
//        8     8  magic "UPFWSIG1"
//
// Each signature is Ed25519 (pure, RFC 8032) over kSignatureDomain followed
// by the manifest bytes. A key id is the first 8 bytes of the SHA-256 of
// the 32-byte public key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/img_format.h"

namespace upd {

constexpr size_t kSha256Size = 32;
constexpr size_t kEd25519PublicKeySize = 32;
constexpr size_t kEd25519SeedSize = 32;
constexpr size_t kEd25519SignatureSize = 64;
constexpr size_t kKeyIdSize = 8;

constexpr char kManifestTag[] = "UPFWMANI";   // 8 bytes, no terminator stored
constexpr char kTrailerMagic[] = "UPFWSIG1";  // 8 bytes, no terminator stored
constexpr uint32_t kManifestVersion = 1;
constexpr size_t kManifestFixedSize = 56;
constexpr size_t kManifestEntrySize = 48;
constexpr size_t kMaxManifestEntries = 7;
constexpr size_t kSignatureRecordSize = kKeyIdSize + kEd25519SignatureSize;
constexpr size_t kMaxSignatures = 16;
constexpr size_t kTrailerFooterSize = 16;
constexpr size_t kMaxTrailerSize = kManifestFixedSize + kMaxManifestEntries * kManifestEntrySize +
                                   4 + kMaxSignatures * kSignatureRecordSize + kTrailerFooterSize;
// The bytes signed are this text (without a terminator) and the manifest.
constexpr char kSignatureDomain[] = "update image manifest, Ed25519, v1";

static_assert(sizeof kManifestTag - 1 == 8 && sizeof kTrailerMagic - 1 == 8);
static_assert(kSignatureRecordSize == 72);
static_assert(kMaxTrailerSize == 1564);

constexpr char kSignatureBlockMagic[] = "UPFWSIGB";  // 8 bytes, no terminator stored
constexpr size_t kSignatureBlockOffset = 2048;        // right after the image header
constexpr size_t kSignatureBlockSize = 2048;
constexpr size_t kSignatureBlockHeadSize = 16;
constexpr size_t kLeadingComponentsStart = kSignatureBlockOffset + kSignatureBlockSize;
constexpr uint8_t kSignatureBlockPad = 0xFF;
// The largest manifest and signatures a block holds.
constexpr size_t kMaxSignedPartsSize = kManifestFixedSize + kMaxManifestEntries * kManifestEntrySize +
                                       4 + kMaxSignatures * kSignatureRecordSize;
static_assert(sizeof kSignatureBlockMagic - 1 == 8);
static_assert(kLeadingComponentsStart == 4096);
static_assert(kMaxSignedPartsSize == 1548);
static_assert(kSignatureBlockHeadSize + kMaxSignedPartsSize <= kSignatureBlockSize,
              "the largest manifest and signatures fit the block");


struct ManifestEntry {
  uint32_t index = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint8_t sha256[kSha256Size] = {};
};

struct Manifest {
  uint64_t signed_length = 0;
  uint8_t header_sha256[kSha256Size] = {};
  std::vector<ManifestEntry> entries;  // index ascending
};

struct SignatureRecord {
  uint8_t key_id[kKeyIdSize] = {};
  uint8_t signature[kEd25519SignatureSize] = {};
};

struct Trailer {
  std::vector<uint8_t> manifest_bytes;  // exactly as stored (the signed bytes)
  Manifest manifest;
  std::vector<SignatureRecord> signatures;
};

struct PublicKey {
  uint8_t key[kEd25519PublicKeySize] = {};
  uint8_t id[kKeyIdSize] = {};
};

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  void update(const void* data, size_t length);
  void final(uint8_t digest[kSha256Size]);

 private:
  alignas(64) unsigned char state_[128];
};
void sha256(const void* data, size_t length, uint8_t digest[kSha256Size]);

// Makes sure the crypto library is ready; false when it cannot start.
bool crypto_ready();

// Key id of a public key; as text, 16 lower-case hexadecimal digits.
void key_id_of(const uint8_t key[kEd25519PublicKeySize], uint8_t id[kKeyIdSize]);
std::string key_id_text(const uint8_t id[kKeyIdSize]);
PublicKey make_public_key(const uint8_t key[kEd25519PublicKeySize]);

// The manifest's bytes; the signed message (domain text + manifest).
std::vector<uint8_t> encode_manifest(const Manifest& manifest);
std::vector<uint8_t> signing_message(const std::vector<uint8_t>& manifest_bytes);

// Parses manifest bytes. false with the reason in *why for a wrong tag or
// version, an entry count over 7, a length that does not match the count,
// entries out of order or with an index above 6, or a reserved word not 0.
bool parse_manifest(const uint8_t* data, size_t length, Manifest* manifest, std::string* why);

// The trailer bytes (manifest, signatures, footer).
std::vector<uint8_t> encode_trailer(const std::vector<uint8_t>& manifest_bytes,
                                    const std::vector<SignatureRecord>& signatures);

// Reads the footer (the last kTrailerFooterSize bytes of a file of
// `file_size` bytes): the trailer length. false when the magic is absent
// (an unsigned image) or the length is impossible; *why says which.
bool parse_trailer_footer(const uint8_t footer[kTrailerFooterSize], uint64_t file_size,
                          uint32_t* trailer_length, std::string* why);

// Parses a whole trailer (its footer included). false with *why for any
// inconsistency; the signed length must be file_size - trailer length.
bool parse_trailer(const uint8_t* data, size_t length, uint64_t file_size, Trailer* trailer,
                   std::string* why);

// The signature block (kSignatureBlockSize bytes) of a manifest and its
// signatures, padded with 0xFF.
std::vector<uint8_t> encode_signature_block(const std::vector<uint8_t>& manifest_bytes,
                                            const std::vector<SignatureRecord>& signatures);

// Whether kSignatureBlockSize bytes begin with the block's magic.
bool has_signature_block_magic(const uint8_t* block);

// Parses a signature block of kSignatureBlockSize bytes into *trailer (its
// manifest and signatures). false with *why when the magic is absent, the
// lengths do not add up (used length = head + manifest + signatures, at
// most the block), the manifest or the signature count is malformed, or a
// padding byte is not 0xFF: every byte of the block is accounted for. The
// signed length is the caller's to check.
bool parse_signature_block(const uint8_t* block, Trailer* trailer, std::string* why);

// Where an image's manifest and signatures stand.
enum class SignatureLayout { none, leading, trailer };

// Whether `header` leaves room for a signature block: it carries at least
// one component and none starts below kLeadingComponentsStart. A reader
// takes the leading layout when such a header is followed by the block's
// magic at kSignatureBlockOffset.
bool header_leaves_block_room(const img_header& header);

// The end of the last component `header` carries (kImgHeaderSize when it
// carries none).
uint64_t header_components_end(const img_header& header);

// Ed25519 (pure). sign: the seed is the 32-byte private key of PKCS#8.
void ed25519_public_from_seed(const uint8_t seed[kEd25519SeedSize],
                              uint8_t key[kEd25519PublicKeySize]);
void ed25519_sign(const uint8_t seed[kEd25519SeedSize], const std::vector<uint8_t>& message,
                  uint8_t signature[kEd25519SignatureSize]);
bool ed25519_verify(const uint8_t key[kEd25519PublicKeySize], const std::vector<uint8_t>& message,
                    const uint8_t signature[kEd25519SignatureSize]);
// A fresh key pair from the system's random source.
void ed25519_generate(uint8_t seed[kEd25519SeedSize], uint8_t key[kEd25519PublicKeySize]);

// PEM forms of Ed25519 keys as OpenSSL writes them: PKCS#8 "PRIVATE KEY"
// and SubjectPublicKeyInfo "PUBLIC KEY". Parsing is strict: one block, the
// exact DER of an Ed25519 key, canonical Base64; text before and after the
// block is allowed (OpenSSL allows it too). false with *why otherwise.
bool parse_public_key_pem(const std::string& text, uint8_t key[kEd25519PublicKeySize],
                          std::string* why);
bool parse_private_key_pem(const std::string& text, uint8_t seed[kEd25519SeedSize],
                           std::string* why);
std::string public_key_pem(const uint8_t key[kEd25519PublicKeySize]);
std::string private_key_pem(const uint8_t seed[kEd25519SeedSize]);

// Verification of one signature record against keys: the outcome for the
// listing and the checks.
enum class SignatureStatus { kVerified, kBadSignature, kUnknownKey };
SignatureStatus check_signature(const SignatureRecord& record, const std::vector<uint8_t>& message,
                                const std::vector<PublicKey>& keys);

}  // namespace upd

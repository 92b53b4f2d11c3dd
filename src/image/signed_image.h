// Signed mode on the camera: the installed public keys and the check of an
// image's signature block or trailer (layouts in image/signature.h).
//
// Every *.pem file in kKeyDir is a public key. Without any, the camera is
// in unsigned mode and nothing here changes what the program does; with at
// least one, -u, -a and the pre-flight checks take only images that carry
// a signature by an installed key over a manifest whose header digest
// matches (signed mode).
#pragma once

#include <string>
#include <vector>

#include "common/result_codes.h"
#include "image/img_format.h"
#include "image/signature.h"

namespace upd {

class ImageSource;
class Platform;
class UpdateImage;

constexpr const char* kKeyDir = "/etc/update/keys";

// Result codes of signed mode: kResultNotSigned .. kResultKeysUnreadable
// and the verifier's kVerifyDigestMismatch (common/result_codes.h). None is
// used by the unsigned program.

struct InstalledKeys {
  std::vector<PublicKey> keys;
  std::string bad_file;  // the first key file that is not a key
  std::string why;       // and why
};

// Reads every *.pem in kKeyDir (in name order). Returns the number of key
// files (0: unsigned mode; a missing directory counts as empty), or
// kResultBadKeyFile when one of them is not an Ed25519 public key, or
// kResultKeysUnreadable when the key directory exists but cannot be listed
// (also when it is no directory) or a key file cannot be read or is not a
// regular file (FIFO, device, socket, directory, a link to one; key files
// are opened without blocking). The keys fail closed: only a directory
// that does not exist, or one without *.pem, means unsigned mode.
int load_installed_keys(Platform& platform, InstalledKeys* installed);

// An image's signature trailer, read from `image` (these functions read
// only through the image source they are given).
// 0 with *trailer filled; kResultNotSigned with *why otherwise.
int read_trailer(ImageSource& image, Trailer* trailer, std::string* why);

// The why of a streamed image without a signature block in front of its
// components (kResultStreamSigned), saying how to make one that a stream
// proves: its first component right behind the header (the trailer
// layout), or room for a block without one.
extern const char kStreamNotStreamable[];
extern const char kStreamNoBlock[];

// An image's manifest and signatures, wherever they stand: the signature
// block when the header (read first, into *header) leaves room for one and
// the block's magic stands at kSignatureBlockOffset (its manifest's signed
// length must equal the image's size and the end of its last component),
// otherwise the trailer. `stream`: the image comes once, front to back, so
// no trailer is looked for: an image without a block ends with
// kResultStreamSigned (*why: kStreamNotStreamable or kStreamNoBlock), having read nothing
// past the header and, when the header leaves room for it, the block.
// 0 with *layout, *header and *trailer filled; kResultNotSigned or
// kResultStreamSigned with *why otherwise (also when a read fails).
int read_signature(ImageSource& image, bool stream, img_header* header, Trailer* trailer,
                   SignatureLayout* layout, std::string* why);

// The full check of signed mode on an open image: its signature block or
// trailer (read_signature), a signature by an installed key, the header's
// SHA-256, and the manifest entries equal to the header's components
// (index, offset, size, inside the signed length). Fills *header with the
// verified header bytes and *trailer (the manifest and signatures, from
// either place). 0, or a signed-mode result code with the reason in *why.
int check_signed_image(ImageSource& image, const std::vector<PublicKey>& keys,
                       img_header* header, Trailer* trailer, std::string* why,
                       bool stream = false);

// The manifest entry of a component index, or nullptr.
const ManifestEntry* manifest_entry(const Manifest& manifest, int index);

// Finishes `digest` over a component's bytes and compares it with the
// component's manifest entry. On a difference it prints "Signed image
// refused: component %u differs from its SHA-256" on standard error and
// returns true.
bool component_digest_refused(Sha256* digest, const ManifestEntry& entry);

// Reads the component of `entry` whole from `image` into *bytes and
// checks its SHA-256, for a write from exactly the bytes that were
// checked. 0, or kResultComponentDigest after the refusal's line (a
// component that cannot be read whole is refused the same way).
int read_signed_component(ImageSource& image, const ManifestEntry& entry,
                          std::vector<uint8_t>* bytes);

// What a pass over a signed image's components proved: per header index,
// whether it was read whole and its SHA-256 matched, and the CRC-32 of the
// same bytes.
struct ProvenComponents {
  bool proven[kImgEntryCount] = {};
  uint32_t crc32[kImgEntryCount] = {};
};

// Streams every component of `manifest` from `image` and checks its
// SHA-256, writing nothing: the pre-flight checks prove the whole image
// this way before anything they do can write (the product identity they
// may store). Each component is read once; its CRC-32 from the same bytes
// goes into *proven. 0, or kResultComponentDigest after the refusal's line
// for the first component that differs or cannot be read.
int check_component_digests(ImageSource& image, const Manifest& manifest,
                            ProvenComponents* proven);

// The signed-mode gate shared by the image actions, with the keys of the
// run's image `keys_of` (loaded once while it is open): with no key
// installed it returns 0 and leaves *signed_mode false. Otherwise it checks
// `image` as above; on a refusal it prints the clear line
// "Signed image refused: <reason>" on standard error and returns the code.
// When `keys_of` reads standard input, `image` is that stream: its
// signature block and header are checked (the components come later, and
// are hashed from here on as they go by: hash_components); a stream that
// fails in the header or the block ends with kResultStreamBroken after the
// stream's message instead.
int signed_mode_gate(UpdateImage& keys_of, ImageSource& image, bool* signed_mode,
                     img_header* header, Trailer* trailer);

// The listing's line for a signed image, when keys are installed:
// "Signed by: ID (STATUS), ...". STATUS is "verified" only for a signature
// by an installed key that verifies over a manifest that the image's header
// and every component match (their SHA-256 are computed here); a valid
// signature over a manifest the image no longer matches reads "signature
// valid, header differs" or "signature valid, component N differs"; the
// others are "bad signature" and "unknown key". Empty when no key is
// installed, the image has no signature block or trailer, or the image is
// read from standard input (reading its components would take the stream
// past what a later step of the run still needs).
std::string signature_listing_line(UpdateImage& image, const char* upfw_file);

}  // namespace upd

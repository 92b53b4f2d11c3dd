#include "image/signed_image.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/crc32.h"
#include "image/image_source.h"
#include "image/update_image.h"
#include "platform/platform.h"

namespace upd {

namespace {

constexpr size_t kMaxKeyFileSize = 4096;

bool ends_with_pem(const std::string& name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".pem") == 0;
}

// Reads a whole small key file through the platform. Only a regular file
// is read: it is opened without blocking (a FIFO never holds the run) and
// anything else (FIFO, device, socket, directory, a link to one) is
// refused. false with *why otherwise.
bool read_key_file(Platform& p, const std::string& path, std::string* text, std::string* why) {
  const int fd = p.open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    *why = std::string("cannot be read: ") + std::strerror(errno);
    return false;
  }
  const int regular = p.is_regular_file(fd);
  if (regular != 1) {
    *why = regular == 0 ? std::string("is not a regular file")
                        : std::string("cannot be read: ") + std::strerror(errno);
    p.close(fd);
    return false;
  }
  char buf[kMaxKeyFileSize + 1];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = p.read(fd, buf + got, sizeof buf - got);
    if (n < 0) {
      *why = std::string("cannot be read: ") + std::strerror(errno);
      p.close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  p.close(fd);
  if (got > kMaxKeyFileSize) {
    *why = std::string("cannot be read: ") + std::strerror(EFBIG);
    return false;
  }
  text->assign(buf, got);
  return true;
}

// The key directory cannot be listed (errno from list_dir). A directory
// that does not exist means unsigned mode (0); a key path that exists but
// is no directory, or a directory that cannot be listed, refuses.
int key_dir_unlistable(Platform& p, int err, InstalledKeys* installed) {
  if (err == ENOENT) return 0;
  if (err == ENOTDIR && p.exists(kKeyDir) != 0) return 0;  // a parent is no directory
  installed->bad_file = kKeyDir;
  installed->why = err == ENOTDIR ? std::string("is not a directory")
                                  : std::string("cannot be listed: ") + std::strerror(err);
  return kResultKeysUnreadable;
}

bool pread_exact(ImageSource& image, void* buf, size_t count, uint64_t offset) {
  return image.read_at(buf, count, offset) == static_cast<ssize_t>(count);
}

}  // namespace

int load_installed_keys(Platform& p, InstalledKeys* installed) {
  std::vector<std::string> names;
  if (p.list_dir(kKeyDir, &names) != 0) return key_dir_unlistable(p, errno, installed);
  int files = 0;
  for (const std::string& name : names) {
    if (!ends_with_pem(name)) continue;
    ++files;
    const std::string path = std::string(kKeyDir) + "/" + name;
    std::string text, why;
    uint8_t key[kEd25519PublicKeySize];
    if (!read_key_file(p, path, &text, &why)) {
      installed->bad_file = path;
      installed->why = why;
      return kResultKeysUnreadable;
    }
    if (!parse_public_key_pem(text, key, &why)) {
      installed->bad_file = path;
      installed->why = why;
      return kResultBadKeyFile;
    }
    installed->keys.push_back(make_public_key(key));
  }
  return files;
}

int read_trailer(ImageSource& image, Trailer* trailer, std::string* why) {
  uint64_t size = 0;
  if (image.size(&size) != 0) {
    *why = std::string("cannot size the image: ") + std::strerror(errno);
    return kResultNotSigned;
  }
  uint8_t footer[kTrailerFooterSize];
  if (size < kImgHeaderSize + kTrailerFooterSize ||
      !pread_exact(image, footer, sizeof footer, size - kTrailerFooterSize)) {
    *why = "no signature trailer";
    return kResultNotSigned;
  }
  uint32_t length = 0;
  if (!parse_trailer_footer(footer, size - kImgHeaderSize, &length, why)) return kResultNotSigned;
  uint8_t buf[kMaxTrailerSize];
  if (!pread_exact(image, buf, length, size - length)) {
    *why = "signature trailer cannot be read";
    return kResultNotSigned;
  }
  if (!parse_trailer(buf, length, size, trailer, why)) return kResultNotSigned;
  return 0;
}

const char kStreamNotStreamable[] =
    "its signature comes after its components, so a stream cannot prove it before the first "
    "erase: install it from a file, or make it streamable with mkupfw --sign IN OUT --layout "
    "stream --key KEY";
const char kStreamNoBlock[] =
    "it has no signature block in front of its components, so a stream cannot prove it before "
    "the first erase: install it from a file, or make it streamable with mkupfw --sign IN OUT "
    "--layout stream --key KEY";

namespace {

// The signature block at kSignatureBlockOffset: 1 when it is there and
// well-formed (*trailer filled), 0 when its magic is absent or it cannot be
// read, kResultNotSigned with *why when it is damaged or its signed length
// is not the image's.
int read_signature_block(ImageSource& image, const img_header& header, Trailer* trailer,
                         std::string* why) {
  uint8_t block[kSignatureBlockSize];
  if (!pread_exact(image, block, sizeof block, kSignatureBlockOffset) ||
      !has_signature_block_magic(block))
    return 0;
  std::string damage;
  if (!parse_signature_block(block, trailer, &damage)) {
    *why = "the signature block is damaged: " + damage;
    return kResultNotSigned;
  }
  uint64_t size = 0;
  const uint64_t end = header_components_end(header);
  if (image.size(&size) != 0 || trailer->manifest.signed_length != size ||
      trailer->manifest.signed_length != end) {
    *why = "the signature block's signed length does not match the image";
    return kResultNotSigned;
  }
  return 1;
}

}  // namespace

int read_signature(ImageSource& image, bool stream, img_header* header, Trailer* trailer,
                   SignatureLayout* layout, std::string* why) {
  *layout = SignatureLayout::none;
  const bool have_header = pread_exact(image, header, kImgHeaderSize, 0);
  const bool room = have_header && header_leaves_block_room(*header);
  if (room) {
    const int block = read_signature_block(image, *header, trailer, why);
    if (block < 0) return block;
    if (block == 1) {
      *layout = SignatureLayout::leading;
      return 0;
    }
  }
  if (stream) {
    *why = !have_header ? "the header cannot be read" : room ? kStreamNoBlock : kStreamNotStreamable;
    return have_header ? kResultStreamSigned : kResultNotSigned;
  }
  if (const int r = read_trailer(image, trailer, why); r != 0) return r;
  *layout = SignatureLayout::trailer;
  if (!have_header) {
    *why = "the header cannot be read";
    return kResultHeaderDigest;
  }
  return 0;
}

const ManifestEntry* manifest_entry(const Manifest& manifest, int index) {
  for (const ManifestEntry& e : manifest.entries)
    if (e.index == static_cast<uint32_t>(index)) return &e;
  return nullptr;
}

int check_signed_image(ImageSource& image, const std::vector<PublicKey>& keys, img_header* header,
                       Trailer* trailer, std::string* why, bool stream) {
  SignatureLayout layout = SignatureLayout::none;
  if (int r = read_signature(image, stream, header, trailer, &layout, why); r != 0) return r;

  const std::vector<uint8_t> message = signing_message(trailer->manifest_bytes);
  bool bad_signature = false;
  bool verified = false;
  for (const SignatureRecord& s : trailer->signatures) {
    const SignatureStatus st = check_signature(s, message, keys);
    if (st == SignatureStatus::kVerified) verified = true;
    if (st == SignatureStatus::kBadSignature) bad_signature = true;
  }
  if (!verified) {
    *why = bad_signature ? "the signature by an installed key does not verify"
                         : "no signature by a key in " + std::string(kKeyDir);
    return bad_signature ? kResultBadSignature : kResultUnknownKey;
  }

  // The header hashed is the one read_signature read (and judged the
  // layout by): the one the caller gets.
  const Manifest& m = trailer->manifest;
  if (m.signed_length < kImgHeaderSize) {
    *why = "the header cannot be read";
    return kResultHeaderDigest;
  }
  uint8_t digest[kSha256Size];
  sha256(header, kImgHeaderSize, digest);
  if (std::memcmp(digest, m.header_sha256, kSha256Size) != 0) {
    *why = "header SHA-256 differs from the manifest";
    return kResultHeaderDigest;
  }
  size_t with_data = 0;
  for (int i = 0; i < kImgEntryCount; ++i) {
    const img_entry& e = header->entries[i];
    const ManifestEntry* me = manifest_entry(m, i);
    if (!img_entry_has_data(e)) {
      if (me != nullptr) {
        *why = "the manifest lists a component the header does not carry";
        return kResultHeaderDigest;
      }
      continue;
    }
    ++with_data;
    if (me == nullptr || me->offset != e.offset || me->size != e.size ||
        uint64_t{e.offset} + e.size > m.signed_length) {
      *why = "component " + std::to_string(i) + " differs between header and manifest";
      return kResultHeaderDigest;
    }
  }
  if (with_data != m.entries.size()) {
    *why = "the manifest lists a component the header does not carry";
    return kResultHeaderDigest;
  }
  return 0;
}

namespace {

void print_component_refused(const ManifestEntry& entry) {
  std::fprintf(stderr, "Signed image refused: component %u differs from its SHA-256\n", entry.index);
}

}  // namespace

bool component_digest_refused(Sha256* digest, const ManifestEntry& entry) {
  uint8_t got[kSha256Size];
  digest->final(got);
  if (std::memcmp(got, entry.sha256, kSha256Size) == 0) return false;
  print_component_refused(entry);
  return true;
}

int read_signed_component(ImageSource& image, const ManifestEntry& entry,
                          std::vector<uint8_t>* bytes) {
  bytes->assign(entry.size, 0);
  if (!pread_exact(image, bytes->data(), bytes->size(), entry.offset)) {
    print_component_refused(entry);
    bytes->clear();
    return kResultComponentDigest;
  }
  Sha256 digest;
  digest.update(bytes->data(), bytes->size());
  if (!component_digest_refused(&digest, entry)) return 0;
  bytes->clear();
  return kResultComponentDigest;
}

namespace {

// Streams every component of `manifest` from `image` and compares its
// SHA-256, with the CRC-32 of the same bytes in *proven (nullptr: not
// wanted). The first entry that differs or cannot be read whole, or nullptr.
const ManifestEntry* first_differing_component(ImageSource& image, const Manifest& manifest,
                                               ProvenComponents* proven) {
  constexpr size_t kPiece = 64 * 1024;
  std::vector<uint8_t> piece(kPiece);
  for (const ManifestEntry& entry : manifest.entries) {
    Sha256 digest;
    uint32_t crc = 0;
    for (uint32_t done = 0; done < entry.size;) {
      const size_t want = std::min<size_t>(kPiece, entry.size - done);
      if (!pread_exact(image, piece.data(), want, uint64_t{entry.offset} + done)) return &entry;
      digest.update(piece.data(), want);
      crc = crc32(crc, piece.data(), want);
      done += static_cast<uint32_t>(want);
    }
    uint8_t got[kSha256Size];
    digest.final(got);
    if (std::memcmp(got, entry.sha256, kSha256Size) != 0) return &entry;
    if (proven != nullptr && entry.index < kImgEntryCount) {
      proven->proven[entry.index] = true;
      proven->crc32[entry.index] = crc;
    }
  }
  return nullptr;
}

// What of the image differs from the manifest: "" when the header and every
// component match it, otherwise "header differs" or "component N differs".
std::string image_against_manifest(ImageSource& image, const Manifest& manifest) {
  img_header header;
  uint8_t digest[kSha256Size];
  if (!pread_exact(image, &header, kImgHeaderSize, 0)) return "header differs";
  sha256(&header, kImgHeaderSize, digest);
  if (std::memcmp(digest, manifest.header_sha256, kSha256Size) != 0) return "header differs";
  const ManifestEntry* e = first_differing_component(image, manifest, nullptr);
  return e == nullptr ? "" : "component " + std::to_string(e->index) + " differs";
}

}  // namespace

int check_component_digests(ImageSource& image, const Manifest& manifest,
                            ProvenComponents* proven) {
  const ManifestEntry* differing = first_differing_component(image, manifest, proven);
  if (differing == nullptr) return 0;
  print_component_refused(*differing);
  return kResultComponentDigest;
}

int signed_mode_gate(UpdateImage& keys_of, ImageSource& image, bool* signed_mode,
                     img_header* header, Trailer* trailer) {
  const InstalledKeys* keys = nullptr;
  const int files = keys_of.installed_keys(&keys);
  const InstalledKeys& installed = *keys;
  *signed_mode = false;
  if (files == 0) return 0;
  *signed_mode = true;
  std::string why;
  int r = files;
  if (files < 0) {
    why = installed.bad_file + ": " + installed.why;
  } else if (!crypto_ready()) {
    why = "the crypto library cannot start";
    r = kResultBadKeyFile;
  } else {
    r = check_signed_image(image, installed.keys, header, trailer, &why, keys_of.stream() != nullptr);
  }
  StreamImageSource* stream = keys_of.stream();
  if (r != 0 && stream != nullptr && stream->failure() != StreamFailure::none) {
    print_stream_failure(*stream);
    return kResultStreamBroken;
  }
  if (r != 0) std::fprintf(stderr, "Signed image refused: %s\n", why.c_str());
  // A stream's components come after this: each is hashed as it goes by.
  if (r == 0 && stream != nullptr) stream->hash_components();
  return r;
}

std::string signature_listing_line(UpdateImage& image, const char* upfw_file) {
  const InstalledKeys* keys = nullptr;
  const int files = image.installed_keys(&keys);
  const InstalledKeys& installed = *keys;
  // A stream's signature comes after its components: listing it would read
  // the stream to its end, past what a later step of the run still needs.
  if (files == 0 || image.stream() != nullptr) return "";
  Trailer trailer;
  std::string differs;
  {
    ImageUse use(image, upfw_file);
    std::string why;
    img_header header;
    SignatureLayout layout = SignatureLayout::none;
    if (!use.ok() || read_signature(use.source(), false, &header, &trailer, &layout, &why) != 0)
      return "";
    // "verified" claims the image's bytes: the header and every component
    // are compared with the manifest before a valid signature is called so.
    differs = image_against_manifest(use.source(), trailer.manifest);
  }
  const std::vector<uint8_t> message = signing_message(trailer.manifest_bytes);
  std::string line = "Signed by:";
  const char* sep = " ";
  for (const SignatureRecord& s : trailer.signatures) {
    std::string status = "unknown key";
    switch (check_signature(s, message, installed.keys)) {
      case SignatureStatus::kVerified:
        status = differs.empty() ? "verified" : "signature valid, " + differs;
        break;
      case SignatureStatus::kBadSignature: status = "bad signature"; break;
      case SignatureStatus::kUnknownKey: break;
    }
    line += sep + key_id_text(s.key_id) + " (" + status + ")";
    sep = ", ";
  }
  if (files == kResultKeysUnreadable) {
    line += " (installed key " + installed.bad_file + " " + installed.why + ")";
  } else if (files < 0) {
    line += " (installed key " + installed.bad_file + " is not valid)";
  }
  return line + "\n";
}

}  // namespace upd

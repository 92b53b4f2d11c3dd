/*
 * Generates an Ed25519 key pair for --genkey and saves it as two PEM files: the private seed with
 * mode 0600 and the public key with mode 0644. genkey refuses before generating anything if either
 * file exists and force is off. It then starts the crypto library, writes the private file before
 * the public one, and prints the key id computed from the public key. write_key_file opens each
 * file through create_new_file, adds the --force hint when that fails with EEXIST, and checks both
 * the write and the close.
 */
#include "tools/mkupfw_keys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/result_codes.h"
#include "image/signature.h"
#include "platform/host_file.h"

namespace mkupfw {

namespace {

// Permission bits of the key files that --genkey creates.
constexpr unsigned kPrivateKeyMode = 0600;
constexpr unsigned kPublicKeyMode = 0644;

// Creates a key file that did not exist (or replaces it with `replace`)
// and writes `text` into it; false after the message.
bool write_key_file(const std::string& path, const std::string& text, unsigned mode,
                    bool replace) {
  // With replace false, a file that already exists makes the call fail with EEXIST, which gets the
  // --force hint.
  std::FILE* f = upd::create_new_file(path.c_str(), mode, replace);
  if (f == nullptr) {
    if (errno == EEXIST)
      std::fprintf(stderr, "mkupfw: %s exists; not overwritten (--force replaces it)\n",
                   path.c_str());
    else
      std::fprintf(stderr, "mkupfw: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // The file is closed even after a short write, and either failure is reported the same way.
  if (std::fclose(f) != 0 || !written) {
    std::fprintf(stderr, "mkupfw: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int genkey(const std::string& private_path, const std::string& public_path, bool force) {
  if (!force) {
    // Both paths are checked before any key is made, so an existing file means nothing is
    // generated.
    for (const std::string& path : {private_path, public_path}) {
      if (upd::path_exists(path.c_str())) {
        std::fprintf(stderr, "mkupfw: %s exists; not overwritten (--force replaces it)\n",
                     path.c_str());
        return upd::kToolExitError;
      }
    }
  }
  if (!upd::crypto_ready()) {
    std::fprintf(stderr, "mkupfw: the crypto library cannot start\n");
    return upd::kToolExitError;
  }
  uint8_t seed[upd::kEd25519SeedSize], key[upd::kEd25519PublicKeySize];
  upd::ed25519_generate(seed, key);
  // The private file is written first and stays on disk if writing the public file then fails.
  if (!write_key_file(private_path, upd::private_key_pem(seed), kPrivateKeyMode, force) ||
      !write_key_file(public_path, upd::public_key_pem(key), kPublicKeyMode, force))
    return upd::kToolExitError;
  std::printf("key id %s\n", upd::key_id_text(upd::make_public_key(key).id).c_str());
  return upd::kToolExitOk;
}

}  // namespace mkupfw

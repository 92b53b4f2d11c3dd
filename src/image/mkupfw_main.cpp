// mkupfw: builds an update image from component files (host tool).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "image/image_builder.h"
#include "image/image_signing.h"
#include "image/signature.h"

namespace {

// Printed whole to standard output by --help or -h, which then exit 0; a usage error prints only a
// one-line reason and a pointer to --help.
const char kUsage[] =
    "Usage: mkupfw OUT [--ai-val BITS] --comp COMPONENT... [--entry ENTRY...] [SIGNING...]\n"
    "       mkupfw --sign IN OUT [SIGNING...]\n"
    "       mkupfw --genkey PRIVATE.pem PUBLIC.pem\n"
    "Builds the update image OUT from component files; signs an image; makes a\n"
    "key pair.\n"
    "\n"
    "  --comp INDEX:NAME:FILE:VERSION:DATE[:ADDR[:FLAG]]\n"
    "        a component with data: the bytes of FILE, padded with 0xFF to a\n"
    "        multiple of 2048 bytes (131072 for the bootloaders 1 and 5), with\n"
    "        its CRC-32 over the padded size\n"
    "  --entry INDEX:NAME:VERSION\n"
    "        an entry without data: name and version only\n"
    "  --ai-val BITS\n"
    "        the AI-support bit set (64-bit number), default 0\n"
    "  --help\n"
    "        this text\n"
    "  --version\n"
    "        the version of the project's tools\n"
    "\n"
    "SIGNING (Ed25519, keys in the PEM forms of openssl genpkey -algorithm ed25519\n"
    "and openssl pkey -pubout):\n"
    "  --key PRIVATE.pem\n"
    "        sign with this private key (repeatable)\n"
    "  --signature PUBLIC.pem:SIGFILE\n"
    "        attach a 64-byte signature made elsewhere over the message that\n"
    "        --message-out writes, checked with PUBLIC.pem (repeatable)\n"
    "  --message-out FILE\n"
    "        write the message to sign (for openssl pkeyutl -sign -rawin or an\n"
    "        HSM); without --key or --signature OUT stays unsigned\n"
    "  --sign keeps the signatures IN already carries for the same bytes.\n"
    "\n"
    "INDEX   0 cmd, 1 bld, 2 ker, 3 fs, 4 tool, 5 bld2, 6 ai; each at most once\n"
    "NAME    at most 51 characters\n"
    "FILE    a path without ':'; the file must not be empty\n"
    "VERSION a.b.c.d (each 0..255) or a number such as 0x2D080003\n"
    "DATE    yyyy/m/d or a number such as 0x07E70A1A\n"
    "ADDR, FLAG  numbers (decimal, 0x hexadecimal, leading-zero octal), default 0\n"
    "\n"
    "Components are placed back to back from offset 2048 in index order.\n"
    "Exit status: 0 when OUT was written, 1 on any error, 2 on a usage error.\n";

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(text);
  while (std::getline(in, field, sep)) out.push_back(field);
  if (!text.empty() && text.back() == sep) out.push_back("");
  return out;
}

// Returns 2, the usage-error exit status, so callers can return its value straight from main.
int usage_error(const std::string& what) {
  std::fprintf(stderr, "mkupfw: %s\n(mkupfw --help for usage)\n", what.c_str());
  return 2;
}

// Callers check the field count first, so f holds at least INDEX and NAME here. INDEX must be
// 0..6, one of the seven header entries. Duplicate indices are not looked at here.
bool parse_index_name(const std::vector<std::string>& f, const std::string& config,
                      upd::ImageComponent* c, std::string* error) {
  uint64_t index = 0;
  if (!upd::parse_number(f[0], &index) || index > 6) {
    *error = "bad INDEX in \"" + config + "\" (0..6)";
    return false;
  }
  // The name field is kImgNameSize (52) bytes and zero-terminated, so 52 characters would leave no
  // room for the terminator; 51 is the most.
  if (f[1].size() >= upd::kImgNameSize) {
    *error = "NAME too long in \"" + config + "\" (at most 51 characters)";
    return false;
  }
  c->index = static_cast<int>(index);
  c->name = f[1];
  return true;
}

// Reads the whole file as bytes and reports failures on stderr itself, so callers only return.
// in.bad() tells a read error apart from the normal end of the file.
bool read_file(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "mkupfw: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    std::fprintf(stderr, "mkupfw: cannot read %s\n", path.c_str());
    return false;
  }
  return true;
}

bool write_file(const std::string& path, const void* data, size_t size) {
  // std::ios::trunc replaces any existing file at the path.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::fprintf(stderr, "mkupfw: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing flushes the buffer, so a write that fails only at the flush still shows in the stream
  // state checked next.
  out.close();
  if (!out) {
    std::fprintf(stderr, "mkupfw: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

// The signing options, shared by building and --sign.
struct Signing {
  // One 32-byte-class seed per --key, in option order.
  std::vector<std::vector<uint8_t>> seeds;
  std::vector<upd::SignatureRecord> detached;
  // Parallel to detached: the key at each index is the one that must verify the record at the same
  // index.
  std::vector<upd::PublicKey> detached_keys;
  std::string message_out;
  // --message-out alone does not count, so the image is then written unsigned.
  bool wanted() const { return !seeds.empty() || !detached.empty(); }
};

// Takes one signing option at argv[i] (and its value); 0 taken, 1 not a
// signing option, 2 usage error, 3 other error (already reported).
int signing_option(int argc, char** argv, int* i, Signing* s) {
  const std::string arg = argv[*i];
  // A non-signing argument returns 1 without moving *i, so the caller handles the same argv entry.
  if (arg != "--key" && arg != "--signature" && arg != "--message-out") return 1;
  if (*i + 1 >= argc) return usage_error(arg + " needs a value");
  // Advancing *i here consumes the value, so the caller's loop increment steps past it.
  const std::string value = argv[++*i];
  if (arg == "--message-out") {
    s->message_out = value;
    return 0;
  }
  std::string text, why;
  if (arg == "--key") {
    uint8_t seed[upd::kEd25519SeedSize];
    if (!read_file(value, &text)) return 3;
    if (!upd::parse_private_key_pem(text, seed, &why)) {
      std::fprintf(stderr, "mkupfw: %s: %s\n", value.c_str(), why.c_str());
      return 3;
    }
    s->seeds.emplace_back(seed, seed + sizeof seed);
    return 0;
  }
  // The last colon splits, so the key path may contain colons and the signature path may not. A
  // colon at either end would leave one path empty.
  const auto colon = value.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == value.size())
    return usage_error("--signature wants PUBLIC.pem:SIGFILE, got \"" + value + "\"");
  const std::string key_path = value.substr(0, colon), sig_path = value.substr(colon + 1);
  uint8_t key[upd::kEd25519PublicKeySize];
  if (!read_file(key_path, &text)) return 3;
  if (!upd::parse_public_key_pem(text, key, &why)) {
    std::fprintf(stderr, "mkupfw: %s: %s\n", key_path.c_str(), why.c_str());
    return 3;
  }
  std::string sig;
  if (!read_file(sig_path, &sig)) return 3;
  if (sig.size() != upd::kEd25519SignatureSize) {
    std::fprintf(stderr, "mkupfw: %s: a signature is 64 bytes, not %zu\n", sig_path.c_str(),
                 sig.size());
    return 3;
  }
  // The record names the key id derived from the public key, and the key itself goes to
  // detached_keys so sign_image can check the signature against it.
  const upd::PublicKey pk = upd::make_public_key(key);
  upd::SignatureRecord r;
  std::memcpy(r.key_id, pk.id, upd::kKeyIdSize);
  std::memcpy(r.signature, sig.data(), upd::kEd25519SignatureSize);
  s->detached.push_back(r);
  s->detached_keys.push_back(pk);
  return 0;
}

// Writes the message to sign and signs, as the options ask; then OUT.
int finish_image(std::vector<uint8_t>* image, const Signing& s, const std::string& out_path) {
  std::string error;
  if (!s.message_out.empty()) {
    std::vector<uint8_t> message;
    if (!upd::image_signing_message(*image, &message, &error)) {
      std::fprintf(stderr, "mkupfw: %s\n", error.c_str());
      return 1;
    }
    if (!write_file(s.message_out, message.data(), message.size())) return 1;
  }
  // sign_image runs with its default layout, keep, so the image stays in the layout it has.
  // Without --key or --signature the image is written unchanged.
  if (s.wanted() && !upd::sign_image(image, s.seeds, s.detached, s.detached_keys, &error)) {
    std::fprintf(stderr, "mkupfw: %s\n", error.c_str());
    return 1;
  }
  return write_file(out_path, image->data(), image->size()) ? 0 : 1;
}

// Checks that the crypto library can start before making a key. It writes the private file first,
// then the public one, and prints the key id on standard output only after both are written.
int genkey(const std::string& private_path, const std::string& public_path) {
  if (!upd::crypto_ready()) {
    std::fprintf(stderr, "mkupfw: the crypto library cannot start\n");
    return 1;
  }
  uint8_t seed[upd::kEd25519SeedSize], key[upd::kEd25519PublicKeySize];
  upd::ed25519_generate(seed, key);
  const std::string priv = upd::private_key_pem(seed), pub = upd::public_key_pem(key);
  if (!write_file(private_path, priv.data(), priv.size()) ||
      !write_file(public_path, pub.data(), pub.size()))
    return 1;
  std::printf("key id %s\n", upd::key_id_text(upd::make_public_key(key).id).c_str());
  return 0;
}

// argv[1] is --sign, so the scan starts at 2. Non-option arguments are collected in order as IN,
// then OUT.
int sign_existing(int argc, char** argv) {
  Signing s;
  std::vector<std::string> paths;
  for (int i = 2; i < argc; ++i) {
    const int r = signing_option(argc, argv, &i, &s);
    if (r == 0) continue;
    // 3 means the error was already reported, so the exit status becomes 1. A usage error keeps
    // its 2.
    if (r != 1) return r == 3 ? 1 : r;
    // Unlike main, this refuses a lone "-" as an unknown option.
    if (argv[i][0] == '-') return usage_error(std::string("unknown option ") + argv[i]);
    paths.push_back(argv[i]);
  }
  if (paths.size() != 2) return usage_error("--sign wants IN and OUT");
  // --message-out alone is enough here: the message is written and OUT is a copy of IN.
  if (!s.wanted() && s.message_out.empty()) return usage_error("--sign wants --key, --signature or --message-out");
  std::string text;
  if (!read_file(paths[0], &text)) return 1;
  std::vector<uint8_t> image(text.begin(), text.end());
  return finish_image(&image, s, paths[1]);
}

}  // namespace

// --genkey and --sign are recognised only as the first argument. Later on, --sign is refused as an
// unknown option, while --signature is a signing option.
int main(int argc, char** argv) {
  std::string out_path;
  upd::ImageSpec config;
  std::string error;
  Signing signing;

  if (argc > 1 && std::strcmp(argv[1], "--genkey") == 0) {
    if (argc != 4) return usage_error("--genkey wants PRIVATE.pem and PUBLIC.pem");
    return genkey(argv[2], argv[3]);
  }
  if (argc > 1 && std::strcmp(argv[1], "--sign") == 0) return sign_existing(argc, argv);

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Help and version take effect when the loop reaches them, so errors in later arguments go
    // unseen, while earlier ones have already ended the run.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("mkupfw %s\n", UPDATE_PROJECT_VERSION);
      return 0;
    }
    // Signing options are tried before the building options. An error already reported (3) exits
    // 1.
    if (const int r = signing_option(argc, argv, &i, &signing); r != 1) {
      if (r == 0) continue;
      return r == 3 ? 1 : r;
    }
    if (arg == "--ai-val" || arg == "--comp" || arg == "--entry") {
      if (i + 1 >= argc) return usage_error(arg + " needs a value");
      const std::string value = argv[++i];
      if (arg == "--ai-val") {
        if (!upd::parse_number(value, &config.ai_upfw_val))
          return usage_error("bad --ai-val \"" + value + "\"");
        continue;
      }
      // Fields are split on every colon, so a FILE path containing ':' shifts the fields and fails
      // the checks below.
      const std::vector<std::string> f = split(value, ':');
      upd::ImageComponent c;
      if (arg == "--entry") {
        if (f.size() != 3) return usage_error("--entry wants INDEX:NAME:VERSION, got \"" + value + "\"");
        if (!parse_index_name(f, value, &c, &error)) return usage_error(error);
        if (!upd::parse_version_word(f[2], &c.version))
          return usage_error("bad VERSION in \"" + value + "\"");
        c.has_data = false;
      } else {
        // 5 to 7 fields: the five required ones, then optional ADDR and FLAG.
        if (f.size() < 5 || f.size() > 7)
          return usage_error("--comp wants INDEX:NAME:FILE:VERSION:DATE[:ADDR[:FLAG]], got \"" +
                             value + "\"");
        if (!parse_index_name(f, value, &c, &error)) return usage_error(error);
        if (!upd::parse_version_word(f[3], &c.version))
          return usage_error("bad VERSION in \"" + value + "\"");
        if (!upd::parse_date_word(f[4], &c.date))
          return usage_error("bad DATE in \"" + value + "\"");
        uint64_t n = 0;
        if (f.size() > 5) {
          // parse_number yields 64 bits, and the header words are 32, so larger values are refused
          // rather than cut.
          if (!upd::parse_number(f[5], &n) || n > UINT32_MAX)
            return usage_error("bad ADDR in \"" + value + "\"");
          c.addr = static_cast<uint32_t>(n);
        }
        if (f.size() > 6) {
          if (!upd::parse_number(f[6], &n) || n > UINT32_MAX)
            return usage_error("bad FLAG in \"" + value + "\"");
          c.flag = static_cast<uint32_t>(n);
        }
        std::ifstream in(f[2], std::ios::binary);
        if (!in) {
          std::fprintf(stderr, "mkupfw: cannot read %s: %s\n", f[2].c_str(), std::strerror(errno));
          return 1;
        }
        c.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) {
          std::fprintf(stderr, "mkupfw: cannot read %s\n", f[2].c_str());
          return 1;
        }
        // An entry carries data only with a non-zero size (img_entry_has_data), so an empty file
        // could not make a data component.
        if (c.data.empty()) {
          std::fprintf(stderr, "mkupfw: %s is empty\n", f[2].c_str());
          return 1;
        }
      }
      // Components reach build_image in command-line order.
      config.components.push_back(std::move(c));
      continue;
    }
    // A lone "-" is not taken as an option, so it can name OUT. Only one OUT is accepted.
    if (arg.size() > 1 && arg[0] == '-') return usage_error("unknown option " + arg);
    if (!out_path.empty()) return usage_error("more than one output file");
    out_path = arg;
  }
  if (out_path.empty()) return usage_error("no output file");

  std::vector<uint8_t> image;
  // The image is built whole in memory, then signed and written by the same path as --sign.
  if (!upd::build_image(config, &image, &error)) {
    std::fprintf(stderr, "mkupfw: %s\n", error.c_str());
    return 1;
  }
  return finish_image(&image, signing, out_path);
}

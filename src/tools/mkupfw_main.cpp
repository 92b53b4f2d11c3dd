// mkupfw: builds an update image from component files (host tool).
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/option_word.h"
#include "common/result_codes.h"
#include "common/words.h"
#include "image/image_builder.h"
#include "image/image_signing.h"
#include "image/signature.h"
#include "platform/host_file.h"
#include "tools/mkupfw_keys.h"

using upd::kToolExitError;
using upd::kToolExitOk;
using upd::kToolExitUsage;

namespace {

// Printed whole to stdout by --help. The limits it states (INDEX 0..6, the NAME length, a 64-byte
// signature, 32-bit ADDR and FLAG, VERSION not 0) are enforced by parse_index_name, add_signature,
// parse_word and parse_version, so a change to one belongs in both places.
const char kUsage[] =
    "Usage: mkupfw OUT [--ai-val BITS] --comp COMPONENT... [--entry ENTRY...] [SIGNING...]\n"
    "       mkupfw --sign IN OUT [SIGNING...]\n"
    "       mkupfw --genkey [--force] PRIVATE.pem PUBLIC.pem\n"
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
    "  --genkey PRIVATE.pem PUBLIC.pem\n"
    "        make an Ed25519 key pair; the private key is created with mode 0600;\n"
    "        an existing file is never overwritten\n"
    "  --force\n"
    "        with --genkey: replace existing key files\n"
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
    "  --layout stream|trailer\n"
    "        where the signatures go: stream (the default; a signature block of\n"
    "        2048 bytes right after the header, the components from 4096 on, so\n"
    "        that a camera reading the image from a stream verifies it before its\n"
    "        first erase) or trailer (after the components). --sign keeps the\n"
    "        layout of a signed IN unless --layout is given; a change of layout\n"
    "        moves the components, so IN's signatures are dropped\n"
    "  --sign keeps the signatures IN already carries for the same bytes.\n"
    "\n"
    "INDEX   0 cmd, 1 bld, 2 ker, 3 fs, 4 tool, 5 bld2, 6 ai; each at most once\n"
    "NAME    at most 51 characters\n"
    "FILE    a path without ':'; the file must not be empty\n"
    "VERSION a.b.c.d (each 0..255) or a number such as 0x2D080003; not 0\n"
    "DATE    yyyy/m/d, a day of the calendar, or a number such as 0x07E70A1A\n"
    "        (year << 16 | month << 8 | day) that names such a day\n"
    "ADDR, FLAG  numbers (decimal, 0x hexadecimal, leading-zero octal), default 0\n"
    "\n"
    "Components are placed back to back from offset 2048 in index order (from\n"
    "4096 in a signed image of the stream layout).\n"
    "Exit status: 0 when OUT was written, 1 on any error, 2 on a usage error.\n";

// Option codes; a new option is one line in kOptions and one case in
// take_option.
enum OptionCode : int {
  // The same code as the 'h' in kShortOptions, so -h and --help reach one case in take_option.
  kOptHelp = 'h',
  // Starting at 256 keeps every long-only code above any character value, so none can collide with
  // a short option letter or with the '?' and ':' that getopt_long returns for errors; the codes
  // after it count up from here.
  kOptComp = 256,
  kOptEntry,
  kOptAiVal,
  kOptKey,
  kOptSignature,
  kOptMessageOut,
  kOptGenkey,
  kOptSign,
  kOptForce,
  kOptVersion,
  kOptLayout,
};

// getopt_long's table: with a null flag pointer getopt_long returns the fourth field, and the
// all-zero entry ends the table.
const struct option kOptions[] = {
    {"comp", required_argument, nullptr, kOptComp},
    {"entry", required_argument, nullptr, kOptEntry},
    {"ai-val", required_argument, nullptr, kOptAiVal},
    {"key", required_argument, nullptr, kOptKey},
    {"signature", required_argument, nullptr, kOptSignature},
    {"message-out", required_argument, nullptr, kOptMessageOut},
    {"genkey", no_argument, nullptr, kOptGenkey},
    {"sign", no_argument, nullptr, kOptSign},
    {"force", no_argument, nullptr, kOptForce},
    {"help", no_argument, nullptr, kOptHelp},
    {"version", no_argument, nullptr, kOptVersion},
    {"layout", required_argument, nullptr, kOptLayout},
    {nullptr, 0, nullptr, 0},
};
// Leading ':': a missing argument is told apart from an unknown option.
constexpr const char* kShortOptions = ":h";

// take_option's "go on with the next option".
constexpr int kGoOn = -1;

// getline drops a trailing empty field, so it is added back by hand: "a::b:" gives "a", "", "b",
// "" (four fields), while an empty text gives no field at all, which each caller's count check
// refuses.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(text);
  while (std::getline(in, field, sep)) out.push_back(field);
  if (!text.empty() && text.back() == sep) out.push_back("");
  return out;
}

// Every usage refusal goes through here, so all of them exit with kToolExitUsage.
int usage_error(const std::string& what) {
  std::fprintf(stderr, "mkupfw: %s\n(mkupfw --help for usage)\n", what.c_str());
  return kToolExitUsage;
}

// Needs at least two fields in `f`; both callers check the count before calling. A repeated INDEX
// is not refused here.
bool parse_index_name(const std::vector<std::string>& f, const std::string& config,
                      upd::ImageComponent* c, std::string* error) {
  uint64_t index = 0;
  if (!upd::parse_number(f[0], &index) || index > 6) {
    *error = "bad INDEX in \"" + config + "\" (0..6)";
    return false;
  }
  // The NAME must be shorter than kImgNameSize.
  if (f[1].size() >= upd::kImgNameSize) {
    *error = "NAME too long in \"" + config + "\" (at most 51 characters)";
    return false;
  }
  c->index = static_cast<int>(index);
  c->name = f[1];
  return true;
}

// VERSION of a component or entry: a.b.c.d or a number, and not 0 (a
// version word of 0 is how the camera tells that a partition has no record).
bool parse_version(const std::string& text, const std::string& config, uint32_t* version,
                   std::string* error) {
  if (!upd::parse_version_word(text, version)) {
    *error = "bad VERSION in \"" + config + "\"";
    return false;
  }
  // Zero is refused whichever of the two accepted forms produced it.
  if (*version == 0) {
    *error = "VERSION " + text + " in \"" + config + "\" is 0, which means no version";
    return false;
  }
  return true;
}

// DATE of a component: yyyy/m/d, or the date word as a number, naming a
// day of the calendar either way (a number is read as the yyyy/m/d it
// stands for, which the refusal shows).
bool parse_date(const std::string& text, const std::string& config, uint32_t* date,
                std::string* error) {
  if (!upd::parse_date_word(text, date)) {
    *error = "bad DATE in \"" + config + "\"";
    return false;
  }
  // A number that does not name a day also gets its decoded year/month/day appended, so a month
  // byte of 13 shows as a month of 13; a text with '/' already shows those parts.
  if (!upd::date_is_calendar(*date)) {
    *error = "DATE " + text + " in \"" + config + "\" is no day of the calendar";
    if (text.find('/') == std::string::npos) {
      *error += " (" + std::to_string(upd::date_year(*date)) + "/" +
                std::to_string(upd::date_month(*date)) + "/" +
                std::to_string(upd::date_day(*date)) + ")";
    }
    return false;
  }
  return true;
}

// Reads the whole file as bytes. Hitting the end sets eofbit and failbit, which is normal, so only
// bad() counts as a read error after the read.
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

// Truncates any existing file; the stream is closed before the state check so that an error while
// flushing on close is reported, not lost.
bool write_file(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::fprintf(stderr, "mkupfw: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) {
    std::fprintf(stderr, "mkupfw: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

// The signing options, shared by building and --sign.
struct Signing {
  // One Ed25519 seed per --key, in the order given.
  std::vector<std::vector<uint8_t>> seeds;
  // detached[i] was checked against detached_keys[i]; add_signature pushes to both together to
  // keep the indices aligned.
  std::vector<upd::SignatureRecord> detached;
  std::vector<upd::PublicKey> detached_keys;
  std::string message_out;
  std::string layout;  // --layout as given ("" when not)
  // Only keys or attached signatures count as signing; --message-out alone does not, so callers
  // test message_out separately.
  bool wanted() const { return !seeds.empty() || !detached.empty(); }
};

// --key PRIVATE.pem: kGoOn, or kToolExitError after the message.
int add_key(const std::string& path, Signing* s) {
  std::string text, why;
  uint8_t seed[upd::kEd25519SeedSize];
  if (!read_file(path, &text)) return kToolExitError;
  if (!upd::parse_private_key_pem(text, seed, &why)) {
    std::fprintf(stderr, "mkupfw: %s: %s\n", path.c_str(), why.c_str());
    return kToolExitError;
  }
  // Copies the seed out of the stack buffer into its own vector.
  s->seeds.emplace_back(seed, seed + sizeof seed);
  return kGoOn;
}

// --signature PUBLIC.pem:SIGFILE: kGoOn, or an exit status after the message.
int add_signature(const std::string& value, Signing* s) {
  // rfind splits at the last ':', so the PUBLIC.pem path may hold colons but SIGFILE may not:
  // "a:b.pem:s.sig" gives key "a:b.pem" and signature "s.sig". An empty part on either side is a
  // usage error.
  const auto colon = value.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == value.size())
    return usage_error("--signature wants PUBLIC.pem:SIGFILE, got \"" + value + "\"");
  const std::string key_path = value.substr(0, colon), sig_path = value.substr(colon + 1);
  std::string text, why, sig;
  uint8_t key[upd::kEd25519PublicKeySize];
  if (!read_file(key_path, &text)) return kToolExitError;
  if (!upd::parse_public_key_pem(text, key, &why)) {
    std::fprintf(stderr, "mkupfw: %s: %s\n", key_path.c_str(), why.c_str());
    return kToolExitError;
  }
  if (!read_file(sig_path, &sig)) return kToolExitError;
  // The file must be exactly one raw signature, with no encoding or trailing newline.
  if (sig.size() != upd::kEd25519SignatureSize) {
    std::fprintf(stderr, "mkupfw: %s: a signature is 64 bytes, not %zu\n", sig_path.c_str(),
                 sig.size());
    return kToolExitError;
  }
  // The record carries the key id computed from the public key, and the key itself goes into
  // detached_keys so the signature can be checked when the image is signed.
  const upd::PublicKey pk = upd::make_public_key(key);
  upd::SignatureRecord r;
  std::memcpy(r.key_id, pk.id, upd::kKeyIdSize);
  std::memcpy(r.signature, sig.data(), upd::kEd25519SignatureSize);
  s->detached.push_back(r);
  s->detached_keys.push_back(pk);
  return kGoOn;
}

// --entry INDEX:NAME:VERSION: kGoOn, or kToolExitUsage after the message.
int add_entry(const std::string& value, upd::ImageSpec* config) {
  const std::vector<std::string> f = split(value, ':');
  upd::ImageComponent c;
  std::string error;
  // The count is checked first because parse_index_name and f[2] index the fields unchecked.
  if (f.size() != 3) return usage_error("--entry wants INDEX:NAME:VERSION, got \"" + value + "\"");
  if (!parse_index_name(f, value, &c, &error) || !parse_version(f[2], value, &c.version, &error))
    return usage_error(error);
  // An entry has a name and version only, no bytes.
  c.has_data = false;
  config->components.push_back(std::move(c));
  return kGoOn;
}

// ADDR and FLAG of a component: 32-bit numbers.
bool parse_word(const std::string& text, uint32_t* word) {
  // Parsed as 64 bits so that a value above UINT32_MAX is refused rather than truncated.
  uint64_t n = 0;
  if (!upd::parse_number(text, &n) || n > UINT32_MAX) return false;
  *word = static_cast<uint32_t>(n);
  return true;
}

// --comp INDEX:NAME:FILE:VERSION:DATE[:ADDR[:FLAG]]: kGoOn, or an exit
// status after the message.
int add_component(const std::string& value, upd::ImageSpec* config) {
  // Because the value is split at every ':', FILE can hold no colon.
  const std::vector<std::string> f = split(value, ':');
  upd::ImageComponent c;
  std::string error, data;
  if (f.size() < 5 || f.size() > 7)
    return usage_error("--comp wants INDEX:NAME:FILE:VERSION:DATE[:ADDR[:FLAG]], got \"" + value +
                       "\"");
  // All text fields are checked before FILE is read, so a malformed --comp exits with 2 even when
  // its file is also unreadable.
  if (!parse_index_name(f, value, &c, &error) || !parse_version(f[3], value, &c.version, &error) ||
      !parse_date(f[4], value, &c.date, &error))
    return usage_error(error);
  // ADDR and FLAG are set only when present; otherwise c keeps its defaults.
  if (f.size() > 5 && !parse_word(f[5], &c.addr))
    return usage_error("bad ADDR in \"" + value + "\"");
  if (f.size() > 6 && !parse_word(f[6], &c.flag))
    return usage_error("bad FLAG in \"" + value + "\"");
  if (!read_file(f[2], &data)) return kToolExitError;
  // An empty file is refused (status 1).
  if (data.empty()) {
    std::fprintf(stderr, "mkupfw: %s is empty\n", f[2].c_str());
    return kToolExitError;
  }
  c.data.assign(data.begin(), data.end());
  config->components.push_back(std::move(c));
  return kGoOn;
}

// The layout OUT gets: --layout's, or the stream layout for a built image
// and for an IN without signatures in a trailer (which keeps its layout).
upd::SigningLayout layout_of(const Signing& s, const std::vector<uint8_t>& in, bool sign_existing) {
  // An explicit "stream" falls to the last line.
  if (s.layout == "trailer") return upd::SigningLayout::trailer;
  // Only --sign with no --layout on an IN whose signatures sit in a trailer keeps its layout; an
  // unsigned or stream-signed IN, and every built image, gets the stream layout.
  if (s.layout.empty() && sign_existing && upd::signed_layout_of(in) == upd::SignatureLayout::trailer)
    return upd::SigningLayout::keep;
  return upd::SigningLayout::stream;
}

// Lays the image out, writes the message to sign and signs, as the options
// ask; then OUT.
int finish_image(std::vector<uint8_t>* image, const Signing& s, const std::string& out_path,
                 bool sign_existing) {
  std::string error;
  size_t dropped = 0;
  // The layout comes first because it may move components and change the header; the message and
  // the signatures made below then cover the image as it will be written. `dropped` counts the
  // existing signatures the change invalidated.
  if (!upd::lay_out_image(image, layout_of(s, *image, sign_existing), &dropped, &error)) {
    std::fprintf(stderr, "mkupfw: %s\n", error.c_str());
    return kToolExitError;
  }
  if (dropped > 0) {
    // A warning, not an error: with dropped 1 it reads "1 signature ... no longer verifies and is
    // dropped", with 2 "2 signatures ... no longer verify and are dropped".
    std::fprintf(stderr,
                 "mkupfw: the new layout changes the header: %zu signature%s of the image no "
                 "longer verif%s and %s dropped\n",
                 dropped, dropped == 1 ? "" : "s", dropped == 1 ? "ies" : "y",
                 dropped == 1 ? "is" : "are");
  }
  // Written from the laid-out image before any signing; with --message-out alone OUT still gets
  // the layout but no signature.
  if (!s.message_out.empty()) {
    std::vector<uint8_t> message;
    if (!upd::image_signing_message(*image, &message, &error)) {
      std::fprintf(stderr, "mkupfw: %s\n", error.c_str());
      return kToolExitError;
    }
    if (!write_file(s.message_out, message.data(), message.size())) return kToolExitError;
  }
  // sign_image gets the seeds and the detached records with their keys together.
  if (s.wanted() && !upd::sign_image(image, s.seeds, s.detached, s.detached_keys, &error)) {
    std::fprintf(stderr, "mkupfw: %s\n", error.c_str());
    return kToolExitError;
  }
  return write_file(out_path, image->data(), image->size()) ? kToolExitOk : kToolExitError;
}

// What the command line asks for.
struct Command {
  upd::ImageSpec config;
  Signing signing;
  bool genkey = false;
  bool sign = false;
  bool force = false;
  // Recorded only for the first such option so that the --sign refusal can name it.
  std::string build_option;  // the first of --comp, --entry, --ai-val given
  // The words that are no option, in command-line order.
  std::vector<std::string> paths;
};

// Acts on one option: kGoOn, or the exit status (after --help and
// --version, or after the message of a refusal; `word` is the refused
// option's word).
int take_option(int code, const char* word, const std::string& value, Command* cmd) {
  switch (code) {
    case kOptHelp:
      std::fputs(kUsage, stdout);
      // Returning a status rather than kGoOn stops parsing, so main exits 0 at once; options
      // before --help have already been acted on (a --comp has read its file) and can fail first.
      return kToolExitOk;
    case kOptVersion:
      std::printf("mkupfw %s\n", UPDATE_PROJECT_VERSION);
      return kToolExitOk;
    case kOptComp:
      if (cmd->build_option.empty()) cmd->build_option = "--comp";
      return add_component(value, &cmd->config);
    case kOptEntry:
      if (cmd->build_option.empty()) cmd->build_option = "--entry";
      return add_entry(value, &cmd->config);
    case kOptAiVal:
      if (cmd->build_option.empty()) cmd->build_option = "--ai-val";
      // No range check beyond what parse_number makes.
      if (!upd::parse_number(value, &cmd->config.ai_upfw_val))
        return usage_error("bad --ai-val \"" + value + "\"");
      return kGoOn;
    case kOptKey: return add_key(value, &cmd->signing);
    case kOptSignature: return add_signature(value, &cmd->signing);
    // A repeated --message-out or --layout keeps the last value; --key and --signature accumulate.
    case kOptMessageOut: cmd->signing.message_out = value; return kGoOn;
    case kOptLayout:
      if (value != "stream" && value != "trailer")
        return usage_error("--layout wants stream or trailer, got \"" + value + "\"");
      cmd->signing.layout = value;
      return kGoOn;
    case kOptGenkey: cmd->genkey = true; return kGoOn;
    case kOptSign: cmd->sign = true; return kGoOn;
    case kOptForce: cmd->force = true; return kGoOn;
    // ':' is returned only because kShortOptions begins with ':'; every other refusal arrives as
    // '?' and falls to default.
    case ':': return usage_error(std::string(word) + " needs a value");
    default: return usage_error(std::string("unknown option ") + word);
  }
}

// Walks the options with the C library's long-option parser (long options
// may be abbreviated, "--opt=value" and "--opt value" are the same); the
// words that are no option land in cmd->paths. kGoOn, or the exit status.
int parse_command_line(int argc, char** argv, Command* cmd) {
  // Setting optind to 0 makes glibc's getopt_long start its scan afresh; with its default argument
  // permutation OUT may stand before the options, as the usage text shows.
  optind = 0;
  opterr = 0;  // the messages are the tool's own
  for (;;) {
    const int code = getopt_long(argc, argv, kShortOptions, kOptions, nullptr);
    if (code == -1) break;
    // The refused word is looked up only on an error; for options without a value optarg is null,
    // so an empty string is passed.
    const std::string word = code == '?' || code == ':' ? upd::refused_option_word(argv) : "";
    const int r = take_option(code, word.c_str(), optarg ? optarg : "", cmd);
    if (r != kGoOn) return r;
  }
  // After the scan optind indexes the first word that is not an option.
  for (int i = optind; i < argc; ++i) cmd->paths.push_back(argv[i]);
  return kGoOn;
}

// The options that make no sense together; kGoOn, or kToolExitUsage after the
// message.
int check_modes(const Command& cmd) {
  if (cmd.genkey && cmd.sign) return usage_error("--genkey and --sign exclude each other");
  if (cmd.force && !cmd.genkey) return usage_error("--force goes with --genkey only");
  // --genkey accepts --force and nothing else, including a lone --layout.
  if (cmd.genkey && (!cmd.build_option.empty() || cmd.signing.wanted() || !cmd.signing.layout.empty() ||
                     !cmd.signing.message_out.empty()))
    return usage_error("--genkey takes no other option than --force");
  if (cmd.sign && !cmd.build_option.empty())
    return usage_error("--sign takes no " + cmd.build_option);
  // A --layout with nothing that signs or writes the message would change nothing, so it is
  // refused.
  if (!cmd.signing.layout.empty() && !cmd.signing.wanted() && cmd.signing.message_out.empty())
    return usage_error("--layout goes with --key, --signature or --message-out");
  return kGoOn;
}

// --sign needs exactly IN and OUT and something to do; a message alone is enough.
int sign_existing(const Command& cmd) {
  if (cmd.paths.size() != 2) return usage_error("--sign wants IN and OUT");
  if (!cmd.signing.wanted() && cmd.signing.message_out.empty())
    return usage_error("--sign wants --key, --signature or --message-out");
  std::string text;
  if (!read_file(cmd.paths[0], &text)) return kToolExitError;
  std::vector<uint8_t> image(text.begin(), text.end());
  // `true` lets layout_of keep the trailer layout of a trailer-signed IN.
  return finish_image(&image, cmd.signing, cmd.paths[1], true);
}

int build(Command& cmd) {
  if (cmd.paths.empty()) return usage_error("no output file");
  // Exactly one path, OUT, is accepted when building.
  if (cmd.paths.size() > 1) return usage_error("more than one output file");
  std::vector<uint8_t> image;
  std::string error;
  if (!upd::build_image(cmd.config, &image, &error)) {
    std::fprintf(stderr, "mkupfw: %s\n", error.c_str());
    return kToolExitError;
  }
  if (!cmd.signing.wanted() && cmd.signing.message_out.empty()) {
    // Unsigned: the image as built, components from 2048.
    return write_file(cmd.paths[0], image.data(), image.size()) ? kToolExitOk : kToolExitError;
  }
  // `false`: a built image always gets --layout's choice or the stream layout.
  return finish_image(&image, cmd.signing, cmd.paths[0], false);
}

}  // namespace

int main(int argc, char** argv) {
  Command cmd;
  // Refusals, --help and --version all leave through these two checks before any mode is run.
  if (const int r = parse_command_line(argc, argv, &cmd); r != kGoOn) return r;
  if (const int r = check_modes(cmd); r != kGoOn) return r;
  if (cmd.genkey) {
    // The path count for --genkey is checked here, after check_modes has refused any other option.
    if (cmd.paths.size() != 2) return usage_error("--genkey wants PRIVATE.pem and PUBLIC.pem");
    return mkupfw::genkey(cmd.paths[0], cmd.paths[1], cmd.force);
  }
  // With --genkey handled above, --sign comes next; anything else builds.
  if (cmd.sign) return sign_existing(cmd);
  return build(cmd);
}

// mkcamera: lays out a virtual camera for update-sim in a directory.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "common/option_word.h"
#include "common/result_codes.h"
#include "image/image_builder.h"
#include "platform/sim/boot_loader_env.h"
#include "platform/sim/camera_builder.h"

using upd::kToolExitError;
using upd::kToolExitOk;
using upd::kToolExitUsage;

namespace {

// Printed to stdout for --help, and to stderr when ROOT is missing.
const char kUsage[] =
    "Usage: mkcamera ROOT [options]\n"
    "Lays out a virtual camera for update-sim in the directory ROOT.\n"
    "  --slot 1|2|0                 running slot named in /proc/cmdline (default 1)\n"
    "  --size NAME=BYTES            partition size, whole erase blocks\n"
    "  --geometry NAME=E,W,O        erase block, page and OOB sizes in bytes\n"
    "  --type NAME=T                MTD type (4 NAND, 3 NOR)\n"
    "  --bad NAME=I,J,...           erase blocks marked bad\n"
    "  --nor-env                    env1 and env2 are NOR flash\n"
    "  --mount DIR                  one more mount point in /proc/mounts (repeatable)\n"
    "  --eeprom TEXT                identity EEPROM content (default: no EEPROM)\n"
    "  --mem TEXT                   /dev/mem MDIO model, lines separated by ';'\n"
    "                               (\"\": no /dev/mem)\n"
    "  --env NAME=VALUE             a boot environment variable (repeatable, in order)\n"
    "  --record PART=VER,SIZE,DATE  a firmware record variable (repeatable); VER as\n"
    "                               a.b.c.d or a number, DATE as yyyy/m/d or a number\n"
    "                               (--env/--record replace the default environment,\n"
    "                               which both copies env1 and env2 get otherwise)\n"
    "  --bootlimit N                trial boots: the variable bootlimit=N (N > 0), as\n"
    "                               --env bootlimit=N\n"
    "  --erased-env                 leave both environment copies erased\n"
    "  --key FILE                   install the public key FILE (PEM) in\n"
    "                               /etc/update/keys/ under its own name: signed mode\n"
    "                               (repeatable)\n"
    "  --help                       this text\n"
    "  --version                    the version of the project's tools\n"
    "Partitions: uboot env1 env2 ker1 ker2 fs1 fs2 cfg oem rsd ai (mtd0..mtd10).\n";

bool parse_u32(const std::string& text, uint32_t* out) {
  // A leading '-' is refused because strtoull would wrap negatives. Base 0 accepts "0x800" or
  // octal "010", the whole text must be used up, and 0xFFFFFFFF is the largest value.
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (*end != '\0' || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Splits "NAME=VALUE" and finds the partition.
upd::PartitionSpec* named(upd::CameraSpec& config, const std::string& arg, std::string* value) {
  // The split is at the first '=', so the value may itself contain '='. Without an '=' the result
  // is nullptr, which callers treat as a refusal.
  const auto eq = arg.find('=');
  if (eq == std::string::npos) return nullptr;
  *value = arg.substr(eq + 1);
  return config.part(arg.substr(0, eq));
}

bool parse_list(const std::string& text, std::vector<uint32_t>* out) {
  size_t at = 0;
  // Every comma-separated item must pass parse_u32, so an empty text, "1,,2" or a trailing comma
  // fails. Items parsed before the failing one stay in out, and the caller then exits.
  while (at <= text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    uint32_t v = 0;
    if (!parse_u32(text.substr(at, end - at), &v)) return false;
    out->push_back(v);
    at = end + 1;
  }
  return true;
}

// Option codes; a new option is one line in kOptions and one case in
// apply (or in apply_partition for NAME=VALUE options).
enum OptionCode : int {
  // 'h' matches the short option -h. The long-only codes start at 256, so they cannot clash with a
  // character or with getopt's ':' and '?'.
  kOptHelp = 'h',
  kOptSlot = 256,
  kOptSize,
  kOptGeometry,
  kOptType,
  kOptBad,
  kOptNorEnv,
  kOptMount,
  kOptEeprom,
  kOptMem,
  kOptEnv,
  kOptBootlimit,
  kOptRecord,
  kOptErasedEnv,
  kOptKey,
  kOptVersion,
};

// The final null entry ends the table, and option_name relies on it.
const struct option kOptions[] = {
    {"slot", required_argument, nullptr, kOptSlot},
    {"size", required_argument, nullptr, kOptSize},
    {"geometry", required_argument, nullptr, kOptGeometry},
    {"type", required_argument, nullptr, kOptType},
    {"bad", required_argument, nullptr, kOptBad},
    {"nor-env", no_argument, nullptr, kOptNorEnv},
    {"mount", required_argument, nullptr, kOptMount},
    {"eeprom", required_argument, nullptr, kOptEeprom},
    {"mem", required_argument, nullptr, kOptMem},
    {"env", required_argument, nullptr, kOptEnv},
    {"bootlimit", required_argument, nullptr, kOptBootlimit},
    {"record", required_argument, nullptr, kOptRecord},
    {"erased-env", no_argument, nullptr, kOptErasedEnv},
    {"key", required_argument, nullptr, kOptKey},
    {"help", no_argument, nullptr, kOptHelp},
    {"version", no_argument, nullptr, kOptVersion},
    {nullptr, 0, nullptr, 0},
};
// Leading ':': a missing argument is told apart from an unknown option.
constexpr const char* kShortOptions = ":h";

// --record PART=VERSION,SIZE,DATE with the version as a.b.c.d or a number
// and the date as yyyy/m/d or a number; a partition name of at most 31
// characters, as the program keeps them.
bool add_record(upd::CameraSpec& config, const std::string& arg) {
  const auto eq = arg.find('=');
  uint32_t version = 0, date = 0;
  // eq == 0 means an empty name, and eq >= 32 means a name longer than 31 characters.
  if (eq == 0 || eq == std::string::npos || eq >= 32) return false;
  const std::string rest = arg.substr(eq + 1);
  const auto c1 = rest.find(',');
  // c2 is npos when there are fewer than two commas. The date is everything after the second
  // comma, so for "ker1=5,4096,7" the date text is "7".
  const auto c2 = c1 == std::string::npos ? c1 : rest.find(',', c1 + 1);
  uint64_t size = 0;
  if (c2 == std::string::npos || !upd::parse_version_word(rest.substr(0, c1), &version) ||
      !upd::parse_number(rest.substr(c1 + 1, c2 - c1 - 1), &size) || size > UINT32_MAX ||
      !upd::parse_date_word(rest.substr(c2 + 1), &date)) {
    return false;
  }
  // Records and --env entries go into the same list, in command-line order.
  config.env.push_back(
      upd::bootenv::record_entry(arg.substr(0, eq), version, static_cast<uint32_t>(size), date));
  return true;
}

bool add_key(upd::CameraSpec& config, const std::string& arg) {
  // The file only has to open; its content is not checked here, and it is stored under its base
  // name.
  std::ifstream in(arg, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto slash = arg.rfind('/');
  config.keys.emplace_back(slash == std::string::npos ? arg : arg.substr(slash + 1), text);
  return true;
}

// The options of one partition, NAME=VALUE.
bool apply_partition(upd::CameraSpec& config, int code, const std::string& arg) {
  std::string value;
  upd::PartitionSpec* p = named(config, arg, &value);
  if (p == nullptr) return false;
  switch (code) {
    // Only the range is checked here; whole erase blocks are checked by the builder.
    case kOptSize: return parse_u32(value, &p->size);
    case kOptType: {
      uint32_t t = 0;
      if (!parse_u32(value, &t) || t > 255) return false;
      p->type = static_cast<uint8_t>(t);
      return true;
    }
    case kOptBad:
      // A later --bad for the same partition replaces the earlier list instead of adding to it.
      p->bad.clear();
      return parse_list(value, &p->bad);
    case kOptGeometry: {
      std::vector<uint32_t> g;
      // Exactly three values are needed, in the order erase block, page, OOB.
      if (!parse_list(value, &g) || g.size() != 3) return false;
      p->erasesize = g[0];
      p->writesize = g[1];
      p->oobsize = g[2];
      return true;
    }
    default: return false;
  }
}

// Acts on one option; false when its argument is refused.
bool apply(upd::CameraSpec& config, int code, const std::string& arg) {
  switch (code) {
    case kOptSlot: {
      uint32_t slot = 0;
      if (!parse_u32(arg, &slot) || slot > 2) return false;
      config.slot = static_cast<int>(slot);
      return true;
    }
    case kOptNorEnv: config.use_nor_env(); return true;
    case kOptErasedEnv: config.env_erased = true; return true;
    case kOptMount: config.mounts.push_back(arg); return true;
    case kOptEeprom: config.eeprom = arg; return true;
    case kOptMem:
      config.mem = arg;
      // ';' becomes '\n' and a final newline is added. An empty text stays empty, which means no
      // /dev/mem.
      for (char& c : config.mem) c = c == ';' ? '\n' : c;
      if (!config.mem.empty()) config.mem += "\n";
      return true;
    case kOptKey: return add_key(config, arg);
    case kOptEnv:
      // The name must not be empty, but the value may be, as in "a=".
      if (arg.empty() || arg[0] == '=' || arg.find('=') == std::string::npos) return false;
      config.env.push_back(arg);
      return true;
    case kOptBootlimit: {
      // Trial boots: the boot loader's limit of boots of a slot on trial.
      uint32_t limit = 0;
      // Digits only, so "0x10", "+5" and leading blanks, which parse_u32 would take, are refused.
      // The stored form is normalised, so "007" becomes "bootlimit=7".
      if (arg.find_first_not_of("0123456789") != std::string::npos || !parse_u32(arg, &limit) ||
          limit == 0) {
        return false;
      }
      config.env.push_back("bootlimit=" + std::to_string(limit));
      return true;
    }
    case kOptRecord: return add_record(config, arg);
    // Every remaining code goes to apply_partition, which refuses codes it does not know.
    default: return apply_partition(config, code, arg);
  }
}

// The long name of an option code, for messages.
std::string option_name(int code) {
  for (const struct option* o = kOptions; o->name != nullptr; ++o)
    if (o->val == code) return std::string("--") + o->name;
  return "";
}

// Walks the command line with the C library's long-option parser (long
// options may be abbreviated, "--opt=value" and "--opt value" are the
// same). -1 to go on, or the exit status (after --help, --version or the
// message of a refusal).
int parse_command_line(int argc, char** argv, upd::CameraSpec& config) {
  // With glibc, optind = 0 restarts scanning from scratch, and opterr = 0 silences getopt's own
  // messages.
  optind = 0;
  opterr = 0;  // the messages are the tool's own
  for (;;) {
    // GNU getopt_long moves non-option words to the end by default, so ROOT may come before or
    // after the options. Once -1 is returned, optind points at it.
    const int code = getopt_long(argc, argv, kShortOptions, kOptions, nullptr);
    if (code == -1) return -1;
    if (code == kOptHelp) {
      std::fputs(kUsage, stdout);
      return kToolExitOk;
    }
    if (code == kOptVersion) {
      std::printf("mkcamera %s\n", UPDATE_PROJECT_VERSION);
      return kToolExitOk;
    }
    // ':' (a missing argument) is only told apart from '?' (an unknown option) because
    // kShortOptions starts with ':'.
    if (code == ':' || code == '?') {
      const std::string word = upd::refused_option_word(argv);
      if (code == ':') std::fprintf(stderr, "mkcamera: %s needs an argument\n", word.c_str());
      else std::fprintf(stderr, "mkcamera: unknown option %s\n", word.c_str());
      return kToolExitUsage;
    }
    // Options that take no argument get "" instead of a null optarg.
    if (!apply(config, code, optarg ? optarg : "")) {
      std::fprintf(stderr, "mkcamera: bad option: %s %s\n", option_name(code).c_str(), optarg);
      return kToolExitUsage;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  upd::CameraSpec config;
  if (const int r = parse_command_line(argc, argv, config); r != -1) return r;
  // Exactly one operand must be left; if there are more, the second one is named in the message.
  if (argc - optind > 1) {
    std::fprintf(stderr, "mkcamera: only one ROOT: %s\n", argv[optind + 1]);
    return kToolExitUsage;
  }
  if (argc - optind < 1) {
    std::fputs(kUsage, stderr);
    return kToolExitUsage;
  }
  std::string error;
  // build_camera fills error with the message shown when it fails.
  if (upd::build_camera(argv[optind], config, &error) != 0) {
    std::fprintf(stderr, "mkcamera: %s\n", error.c_str());
    return kToolExitError;
  }
  return kToolExitOk;
}

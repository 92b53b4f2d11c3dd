// mkcamera: lays out a virtual camera for update-sim in a directory.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "image/image_builder.h"
#include "platform/sim/boot_loader_env.h"
#include "platform/sim/camera_builder.h"

namespace {

// Printed to standard output for --help and to standard error, with status 2, when no ROOT is
// given.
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

// Base 0 accepts hex and octal as well as decimal: "0x100000" is 1048576 and "010" is 8. A leading
// '-' is refused because strtoull would negate it rather than fail. Trailing text is refused, and
// an overflow saturates at ULLONG_MAX, so the upper check rejects it.
bool parse_u32(const std::string& text, uint32_t* out) {
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (*end != '\0' || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Splits "NAME=VALUE" and finds the partition.
upd::PartitionSpec* named(upd::CameraSpec& config, const std::string& arg, std::string* value) {
  // Without '=' there is no partition. apply treats a null result as a bad option, which is how
  // "--size nope=4096" is refused.
  const auto eq = arg.find('=');
  if (eq == std::string::npos) return nullptr;
  *value = arg.substr(eq + 1);
  return config.part(arg.substr(0, eq));
}

// Appends to out. Because the loop runs while at <= size, an empty text or a trailing comma leaves
// an empty field that parse_u32 rejects: "1,3" gives {1, 3}, while "" and "1," fail.
bool parse_list(const std::string& text, std::vector<uint32_t>* out) {
  size_t at = 0;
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

// Options that name no partition are tried first; all others must be NAME=VALUE. A false result
// makes main exit with status 2 and "bad option".
bool apply(upd::CameraSpec& config, const std::string& opt, const std::string& arg) {
  std::string value;
  if (opt == "--slot") {
    uint32_t slot = 0;
    // Slots 0, 1 and 2 are accepted; 3 is refused.
    if (!parse_u32(arg, &slot) || slot > 2) return false;
    config.slot = static_cast<int>(slot);
    return true;
  }
  if (opt == "--mount") {
    config.mounts.push_back(arg);
    return true;
  }
  if (opt == "--eeprom") {
    config.eeprom = arg;
    return true;
  }
  if (opt == "--mem") {
    config.mem = arg;
    // "a=1;b=2" becomes "a=1\nb=2\n". An empty text stays empty, so no newline is added and, per
    // the usage text, there is no /dev/mem.
    for (char& c : config.mem) c = c == ';' ? '\n' : c;
    if (!config.mem.empty()) config.mem += "\n";
    return true;
  }
  if (opt == "--key") {
    // The file is read whole in binary and kept under the name after its last '/': "dir/pub.pem"
    // is stored as "pub.pem".
    std::ifstream in(arg, std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto slash = arg.rfind('/');
    config.keys.emplace_back(slash == std::string::npos ? arg : arg.substr(slash + 1), text);
    return true;
  }
  if (opt == "--env") {
    // The variable name before '=' must not be empty.
    if (arg.empty() || arg[0] == '=' || arg.find('=') == std::string::npos) return false;
    config.env.push_back(arg);
    return true;
  }
  if (opt == "--bootlimit") {
    // Trial boots: the boot loader's limit of boots of a slot on trial.
    uint32_t limit = 0;
    // The digits-only check refuses forms parse_u32 alone would take, such as "0x5" or "+5". Zero
    // is refused too.
    if (!parse_u32(arg, &limit) || limit == 0 || arg.find_first_not_of("0123456789") != std::string::npos) return false;
    config.env.push_back("bootlimit=" + std::to_string(limit));
    return true;
  }
  if (opt == "--record") {
    // PART=VERSION,SIZE,DATE with the version as a.b.c.d or a number and
    // the date as yyyy/m/d or a number.
    // A partition name of at most 31 characters, as the program keeps them.
    const auto eq = arg.find('=');
    uint32_t version = 0, date = 0;
    // eq == 0 means an empty name; eq >= 32 means a name over 31 characters.
    if (eq == 0 || eq == std::string::npos || eq >= 32) return false;
    const std::string rest = arg.substr(eq + 1);
    const auto c1 = rest.find(',');
    // The second comma is only searched for when the first was found, so a missing comma of either
    // kind ends in npos and the option is refused.
    const auto c2 = c1 == std::string::npos ? c1 : rest.find(',', c1 + 1);
    uint64_t size = 0;
    if (c2 == std::string::npos || !upd::parse_version_word(rest.substr(0, c1), &version) ||
        !upd::parse_number(rest.substr(c1 + 1, c2 - c1 - 1), &size) || size > UINT32_MAX ||
        !upd::parse_date_word(rest.substr(c2 + 1), &date)) {
      return false;
    }
    config.env.push_back(
        upd::bootenv::record_entry(arg.substr(0, eq), version, static_cast<uint32_t>(size), date));
    return true;
  }
  // Every option left takes NAME=VALUE for one partition.
  upd::PartitionSpec* p = named(config, arg, &value);
  if (p == nullptr) return false;
  if (opt == "--size") return parse_u32(value, &p->size);
  if (opt == "--type") {
    uint32_t t = 0;
    if (!parse_u32(value, &t) || t > 255) return false;
    p->type = static_cast<uint8_t>(t);
    return true;
  }
  if (opt == "--bad") {
    // parse_list appends, so the old list is cleared first. The last --bad for a partition
    // replaces earlier ones.
    p->bad.clear();
    return parse_list(value, &p->bad);
  }
  if (opt == "--geometry") {
    std::vector<uint32_t> g;
    // Exactly three numbers: erase block, page and OOB size.
    if (!parse_list(value, &g) || g.size() != 3) return false;
    p->erasesize = g[0];
    p->writesize = g[1];
    p->oobsize = g[2];
    return true;
  }
  return false;
}

}  // namespace

// Arguments are handled left to right, and the first error ends the run. --help or --version exits
// at once, but only once reached, after any earlier options have been applied.
int main(int argc, char** argv) {
  upd::CameraSpec config;
  std::string root;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("mkcamera %s\n", UPDATE_PROJECT_VERSION);
      return 0;
    }
    if (a == "--nor-env") {
      config.use_nor_env();
      continue;
    }
    if (a == "--erased-env") {
      config.env_erased = true;
      continue;
    }
    if (a.rfind("--", 0) == 0) {
      std::string opt = a;
      std::string arg;
      const auto eq = a.find('=');
      // Only these four options take the --opt=value form. Any other option takes the next
      // argument, so "--size=fs1=4096" reaches apply under that whole name and is refused.
      if (eq != std::string::npos && (a.rfind("--slot=", 0) == 0 || a.rfind("--mount=", 0) == 0 ||
                                      a.rfind("--eeprom=", 0) == 0 || a.rfind("--mem=", 0) == 0)) {
        opt = a.substr(0, eq);
        arg = a.substr(eq + 1);
      } else if (i + 1 < argc) {
        arg = argv[++i];
      } else {
        // The missing-argument case exits with 2 and this exact message.
        std::fprintf(stderr, "mkcamera: %s needs an argument\n", a.c_str());
        return 2;
      }
      if (!apply(config, opt, arg)) {
        std::fprintf(stderr, "mkcamera: bad option: %s %s\n", opt.c_str(), arg.c_str());
        return 2;
      }
      continue;
    }
    // Only one positional argument is allowed; a second is an error.
    if (!root.empty()) {
      std::fprintf(stderr, "mkcamera: only one ROOT: %s\n", a.c_str());
      return 2;
    }
    root = a;
  }
  if (root.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string error;
  // Layout errors from build_camera exit with 1, while option errors above exit with 2.
  if (upd::build_camera(root, config, &error) != 0) {
    std::fprintf(stderr, "mkcamera: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

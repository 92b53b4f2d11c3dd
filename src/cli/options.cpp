#include "cli/options.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/cli_context.h"
#include "cli/cli_ops.h"
#include "cli/json_report.h"
#include "cli/release.h"
#include "common/program_version.h"

namespace upd {

namespace {
// long_options followed by the program's own options and the end entry.
struct ScanTable {
  struct option entries[kOptionCount + kOwnOptionCount + kTrialOptionCount + kStreamOptionCount + 1];
  constexpr ScanTable() : entries{} {
    for (int i = 0; i < kOptionCount; ++i) entries[i] = long_options[i];
    entries[kOptionCount] = {"json", no_argument, nullptr, OPT_JSON};
    entries[kOptionCount + 1] = {"progress", optional_argument, nullptr, OPT_PROGRESS};
    entries[kOptionCount + 2] = {"plan", required_argument, nullptr, OPT_PLAN};
    entries[kOptionCount + 3] = {"release", no_argument, nullptr, OPT_RELEASE};
    entries[kProgressFdIndex] = {"progress-fd", optional_argument, nullptr, OPT_PROGRESS};
    entries[kOptionCount + 5] = {"confirm", no_argument, nullptr, OPT_CONFIRM};
    entries[kOptionCount + 6] = {"c", required_argument, nullptr, 'C'};
    entries[kOptionCount + 7] = {"health-timeout", required_argument, nullptr, OPT_HEALTH_TIMEOUT};
    entries[kOptionCount + 8] = {"h", no_argument, nullptr, OPT_HELP};
    entries[kOptionCount + 9] = {"he", no_argument, nullptr, OPT_HELP};
    entries[kOptionCount + 10] = {"stream-timeout", required_argument, nullptr, OPT_STREAM_TIMEOUT};
  }
  static constexpr int kProgressFdIndex = kOptionCount + 4;
};

constexpr ScanTable kScanTable;
}  // namespace

const struct option* scan_long_options() { return kScanTable.entries; }

RunOptions::RunOptions() {
  std::snprintf(upfw_file, sizeof upfw_file, "%s", kDefaultUpfwFile);
}

namespace {

// Argument word (empty for options without argument) and description of
// each long option, parallel to long_options.
struct OptionHelp {
  const char* arg;
  const char* desc;
};
const OptionHelp option_help[kOptionCount] = {
    {"", "display this help and exit"},
    {"", "output version information and exit"},
    {"", "Show Quorvanta uboot information "},
    {"", "Update Quorvanta upgrade images"},
    {"", "Analysis Quorvanta upgrade images"},
    {"", "List upgrade image information"},
    {"id", "Switch Quorvanta System"},
    {"sn", "Update Quorvanta uboot SN "},
    {"str", "Update Quorvanta uboot cmdline "},
    {"str", "Update Quorvanta uboot bootargs "},
    {"str", "Update Quorvanta uboot bootcmd "},
    {"digit", "Update Quorvanta uboot bootdelay "},
    {"digit", "Update Quorvanta uboot load linux from nandflash or no "},
    {"digit", "Update Quorvanta uboot load linux from network or no "},
    {"hex", "Update Quorvanta uboot pri_addr "},
    {"str", "Update Quorvanta updated file name(32bytes) "},
    {"ip", "Update Quorvanta uboot tftpd server ip "},
    {"MAC", "Update Quorvanta uboot eth0 MAC "},
    {"ip", "Update Quorvanta uboot eth0 lan ip "},
    {"ip", "Update Quorvanta uboot eth0 lan mask "},
    {"ip", "Update Quorvanta uboot eth0 lan gw "},
    {"MAC", "Update Quorvanta uboot wifi0 MAC "},
    {"ip", "Update Quorvanta uboot wifi0 ip "},
    {"ip", "Update Quorvanta uboot wifi0 mask"},
    {"ip", "Update Quorvanta uboot wifi0 gw "},
};

// Help lines of the program's own options, in the form of the others.
struct OwnOptionHelp {
  const char* name;
  const char* arg;
  const char* desc;
};
const OwnOptionHelp kOwnOptionHelp[] = {
    {"progress", "", "Show the progress of -u on standard error"},
    {"progress=json", "", "Show the progress of -u as JSON lines (on standard error)"},
    {"progress-fd", "fd", "Write the JSON progress lines to this file descriptor instead"},
    {"json", "", "Print one JSON document on standard output instead of the text"},
    {"plan", "upfw_file", "Show what -u would do with the image, writing nothing"},
    {"release", "", "Print the release version and build of this program"},
    {"confirm", "", "Confirm the slot on trial boot, or record its fall-back"},
    {"health-timeout", "seconds", "Time limit of each health check of --confirm (default 60)"},
    {"stream-timeout", "seconds", "Wait at most this long for a byte of an image read from - (60)"},
};

// One help line: "-%c " or three blanks, "--name", " [arg]", tab, text.
std::string help_line(int code, const char* name, const char* arg, const char* desc) {
  const bool letter = (code >= 'A' && code <= 'Z') || (code >= 'a' && code <= 'z');
  std::string line = letter ? std::string("-") + static_cast<char>(code) + " " : "   ";
  line += std::string("--") + name;
  if (arg[0] != '\0') line += std::string(" [") + arg + "]";
  return line + "\t" + desc + "\n";
}

}  // namespace

std::string help_text() {
  std::string text = "Usage:\n  update [OPTION] upfw_file \n  Writes to the specified MTD device.\n\n";
  for (int i = 0; i < kOptionCount; ++i)
    text += help_line(long_options[i].val, long_options[i].name, option_help[i].arg,
                      option_help[i].desc);
  return text + "\n";
}

void print_help() { std::fputs(help_text().c_str(), stdout); }

static std::string own_options_help_text() {
  std::string text = "Further options:\n";
  for (const OwnOptionHelp& h : kOwnOptionHelp) text += help_line(0, h.name, h.arg, h.desc);
  return text + "\n";
}


namespace {

// Numbers in base 0: decimal, 0x hexadecimal, leading-zero octal; text
// that is no number gives 0. Converted as the camera's 32-bit C library
// converts them (strtoul with a 32-bit unsigned long), whatever the host:
// a magnitude beyond 32 bits gives the largest value, and a minus sign
// negates modulo 2^32. So "-S 4294967298" is refused everywhere instead of
// becoming slot 2 where unsigned long has 64 bits.
uint32_t to_number(const char* text) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;  // no number (also "--5", "+-5")
  char* end = nullptr;
  errno = 0;
  const unsigned long long magnitude = std::strtoull(p, &end, 0);
  if (end == p) return 0;
  if (errno == ERANGE || magnitude > UINT32_MAX) return UINT32_MAX;
  const uint32_t m = static_cast<uint32_t>(magnitude);
  return negative ? 0u - m : m;
}

// The options whose argument is a text handed to a setter. Those with a
// holder (a member of the run's options) copy the text into it first; a
// text that does not fit its holder with the terminating zero is refused
// (nothing is cut, the setter is not called).
struct TextOption {
  int code;
  int (*CliOps::*setter)(BootEnv&, const char*);
  const char* failure;
  std::span<char> (*holder)(RunOptions&);  // nullptr: none
};

std::span<char> sn_holder(RunOptions& o) { return o.arg_sn; }
std::span<char> boot_text_holder(RunOptions& o) { return o.arg_boot_text; }
std::span<char> pri_file_holder(RunOptions& o) { return o.arg_pri_file; }

const TextOption kTextOptions[] = {
    {'N', &CliOps::set_sn, "update sn faild.\n", sn_holder},
    {'C', &CliOps::set_bootargs, "update cmdline faild.\n", boot_text_holder},
    {OPT_BOOTARGS, &CliOps::set_bootargs, "update bootargs failed. \n", boot_text_holder},
    {OPT_BOOTCMD, &CliOps::set_bootcmd, "update bootcmd failed. \n", boot_text_holder},
    {OPT_PRI_FILE, &CliOps::set_pri_file, "update pri_file faild.\n", pri_file_holder},
    {OPT_SERVERIP, &CliOps::set_serverip, "update tftpd ip address faild.\n", nullptr},
    {'E', &CliOps::set_eth0_mac, "update eth0 mac faild.\n", nullptr},
    {OPT_ETH0_IP, &CliOps::set_eth0_ip, "update eth0 ip address faild.\n", nullptr},
    {OPT_ETH0_MASK, &CliOps::set_eth0_mask, "update eth0 netmask faild.\n", nullptr},
    {OPT_ETH0_GW, &CliOps::set_eth0_gw, "update eth0 gateway faild.\n", nullptr},
    {'W', &CliOps::set_wifi0_mac, "update wifi0 mac faild.\n", nullptr},
    {OPT_WIFI0_IP, &CliOps::set_wifi0_ip, "update wifi0 ip address faild.\n", nullptr},
    {OPT_WIFI0_MASK, &CliOps::set_wifi0_mask, "update wifi0 netmask faild.\n", nullptr},
    {OPT_WIFI0_GW, &CliOps::set_wifi0_gw, "update wifi0 gateway faild.\n", nullptr},
};

const TextOption* find_text_option(int code) {
  for (const TextOption& t : kTextOptions)
    if (t.code == code) return &t;
  return nullptr;
}

// Acts on a text option; true when its setter succeeded.
bool set_text(CliContext& ctx, const TextOption& t, const char* text) {
  if (t.holder == nullptr) return (ctx.ops.*t.setter)(ctx.env, text) == 0;
  const std::span<char> holder = t.holder(ctx.options);
  const size_t len = std::strlen(text);
  if (len >= holder.size()) return false;
  std::memset(holder.data(), 0, holder.size());
  std::memcpy(holder.data(), text, len);
  return (ctx.ops.*t.setter)(ctx.env, holder.data()) == 0;
}

}  // namespace

namespace {

// The parser's next option code (-1 at the end), with --progress-fd told
// apart from --progress, whose parser entry it shares: OPT_PROGRESS_FD with
// its argument in optarg, from after "=" or else the next word. Without an
// argument it is reported like any option missing its argument: '?', after
// the parser's kind of message when the parser's diagnostics are on.
int next_option(int argc, char** argv) {
  int index = -1;
  const int c = getopt_long(argc, argv, kShortOptions, scan_long_options(), &index);
  if (c != OPT_PROGRESS || index != ScanTable::kProgressFdIndex) return c;
  if (optarg == nullptr) {
    if (optind >= argc) {
      if (opterr) std::fprintf(stderr, "%s: option '--progress-fd' requires an argument\n", argv[0]);
      return '?';
    }
    optarg = argv[optind++];
  }
  return OPT_PROGRESS_FD;
}

// Walks the options of the command line silently, on a copy (the parser
// reorders the vector it is given), handing each option code to `on_code`
// (optarg holds its argument meanwhile) until it returns false or the parser
// is done. Nothing is acted on.
template <typename OnCode>
void walk_options(int argc, char** argv, OnCode on_code) {
  std::vector<char*> words(argv, argv + argc);
  words.push_back(nullptr);
  const int saved_opterr = opterr;
  optind = 0;
  opterr = 0;  // the scan prints the parser's diagnostics; a walk does not
  for (;;) {
    const int c = next_option(argc, words.data());
    if (c == -1 || !on_code(c)) break;
  }
  optind = 0;
  opterr = saved_opterr;
}

// --progress's value: text (also without a value) or json; kProgressNone
// for anything else.
uint8_t progress_mode(const char* value) {
  if (value == nullptr || std::strcmp(value, "text") == 0) return kProgressText;
  if (std::strcmp(value, "json") == 0) return kProgressJson;
  return kProgressNone;
}

// --progress-fd's value: a decimal descriptor number, or -1 when it is none.
int progress_fd_number(const char* value) {
  const size_t len = std::strlen(value);
  if (len == 0 || len > 9 || std::strspn(value, "0123456789") != len) return -1;
  return std::atoi(value);
}

// --stream-timeout's value: whole seconds from 1 to a day, or 0 when it is none.
uint64_t stream_timeout_seconds(const char* value) {
  constexpr uint64_t kLongest = 86400;
  const size_t len = std::strlen(value);
  if (len == 0 || len > 5 || std::strspn(value, "0123456789") != len) return 0;
  const uint64_t s = std::strtoull(value, nullptr, 10);
  return s <= kLongest ? s : 0;
}

// Checks the values of --progress, --progress-fd, --health-timeout and
// --stream-timeout on the whole command line (up to where the scan stops)
// before any option acts: "" when they are good, otherwise the refusal's
// text.
std::string progress_refusal(CliContext& ctx, int argc, char** argv) {
  std::string refusal;
  uint8_t mode = kProgressNone;
  const char* fd_word = nullptr;
  walk_options(argc, argv, [&](int c) {
    if (c == OPT_PROGRESS) {
      mode = progress_mode(optarg);
      if (mode == kProgressNone)
        refusal = std::string("Error: --progress takes text or json, not '") + optarg + "'\n";
    } else if (c == OPT_STREAM_TIMEOUT && stream_timeout_seconds(optarg) == 0) {
      refusal = std::string("Error: --stream-timeout ") + optarg +
                ": not a number of seconds from 1 to 86400\n";
    } else if (c == OPT_PROGRESS_FD) {
      fd_word = optarg;
      const int fd = progress_fd_number(optarg);
      if (fd < 0 || !ctx.platform.fd_open_for_writing(fd)) {
        refusal = std::string("Error: --progress-fd ") + optarg +
                  ": no file descriptor open for writing\n";
      } else if (fd == 1 && ctx.options.opt_json) {
        refusal = "Error: --progress-fd 1: standard output carries the JSON document\n";
      }
    } else if (c == OPT_HEALTH_TIMEOUT && health_timeout_seconds(optarg) == 0) {
      refusal = health_timeout_refusal(optarg);
    }
    return refusal.empty() && c != '?' && c != ':';  // the scan stops there too
  });
  if (refusal.empty() && fd_word != nullptr && mode != kProgressJson)
    refusal = "Error: --progress-fd needs --progress=json\n";
  return refusal;
}

// The command-line word the parser just refused, as far as it tells:
// a long option's name (without its argument) or a short option's letter.
std::string refused_word(int argc, char** argv) {
  const char* word = optind > 0 && optind <= argc ? argv[optind - 1] : nullptr;
  if (word != nullptr && std::strncmp(word, "--", 2) == 0 && word[2] != '\0')
    return std::string(word, std::strcspn(word, "="));
  if (optopt > 0 && optopt < 128 && std::isgraph(optopt))
    return std::string("-") + static_cast<char>(optopt);
  return "";
}

}  // namespace

bool json_requested(int argc, char** argv) {
  bool json = false;
  walk_options(argc, argv, [&json](int c) {
    if (c == OPT_JSON) json = true;
    return true;  // also behind an option the scan stops at
  });
  return json;
}

// Writes a refusal of the command line to standard error and notes it for
// the --json document and the last --progress=json line.
static void refuse(CliContext& ctx, JsonErrorKind kind, const std::string& text,
                   const std::string& option = "") {
  std::fputs(text.c_str(), stderr);
  if (ctx.options.opt_json || ctx.options.opt_progress == kProgressJson)
    json_note_error(ctx.json, kind, text, option);
}

// The help after a refused command line: on standard output, or with
// --json (standard output carries the document) on standard error.
static void print_refusal_help(const CliContext& ctx) {
  if (ctx.options.opt_json) std::fputs(help_text().c_str(), stderr);
  else print_help();
}

// Copies an image path into a kUpfwFileSize buffer; false (nothing copied)
// after the message when it does not fit.
static bool take_image_path(CliContext& ctx, char* buffer, const char* path) {
  const size_t len = std::strlen(path);
  if (len >= kUpfwFileSize) {
    char text[96];
    std::snprintf(text, sizeof text, "Error: image path too long (%zu characters, at most %zu)\n",
                  len, kUpfwFileSize - 1);
    refuse(ctx, JsonErrorKind::usage, text);
    return false;
  }
  std::memset(buffer, 0, kUpfwFileSize);
  std::memcpy(buffer, path, len);
  return true;
}

namespace {

// What the scan does after one option.
enum class Scan { go_on, failed, stop };

// Runs a setter or the switch (with --json noting what it changed): go_on,
// or failed after `failure` when there is one.
Scan run_setter(CliContext& ctx, const std::function<int()>& action, const char* failure) {
  if (with_env_changes(ctx, action) == 0) return Scan::go_on;
  if (failure != nullptr) {
    refuse(ctx, JsonErrorKind::option, failure);
  }
  return Scan::failed;
}

void print_help_option(CliContext& ctx) {
  const std::string text = std::string("Quorvanta update version: ") + kUpdateVersion + "\n" +
                           help_text() + own_options_help_text();
  std::fputs(text.c_str(), stdout);
  if (ctx.options.opt_json) json_add_help(ctx.json, text);
}

// The options that show something at once or note what the run does
// later; nullopt for another option.
std::optional<Scan> scan_action_option(CliContext& ctx, int c) {
  RunOptions& o = ctx.options;
  switch (c) {
    case OPT_HELP: print_help_option(ctx); break;
    case OPT_RELEASE: print_release(); break;
    case 'v':
      ctx.ops.show_version_info(ctx.env);
      if (o.opt_json) json_add_version_info(ctx.json, ctx.env);
      break;
    case OPT_SHOW:
      ctx.ops.show_uboot_info(ctx.env);
      if (o.opt_json) json_add_uboot_info(ctx.json, ctx.env);
      break;
    case OPT_JSON: o.opt_json = 1; break;
    case OPT_PROGRESS: o.opt_progress = progress_mode(optarg); break;  // checked before the scan
    case OPT_PROGRESS_FD: o.opt_progress_fd = progress_fd_number(optarg); break;
    case OPT_CONFIRM: o.opt_confirm = 1; break;
    case OPT_HEALTH_TIMEOUT: o.opt_health_timeout = health_timeout_seconds(optarg); break;
    case OPT_STREAM_TIMEOUT: o.opt_stream_timeout_s = stream_timeout_seconds(optarg); break;
    case OPT_PLAN:
      if (!take_image_path(ctx, o.upfw_file, optarg)) return Scan::failed;
      o.opt_plan = 1;
      break;
    case 'u': o.opt_upfw = 1; break;
    case 'a': o.opt_analysis = 1; break;
    case 'l': o.opt_list = 1; break;
    default: return std::nullopt;
  }
  return Scan::go_on;
}

// The options that change the environment at once; nullopt for another
// option.
std::optional<Scan> scan_setter_option(CliContext& ctx, int c) {
  if (const TextOption* t = find_text_option(c)) {
    return run_setter(ctx, [&] { return set_text(ctx, *t, optarg) ? 0 : -1; }, t->failure);
  }
  const CliOps& ops = ctx.ops;
  BootEnv& env = ctx.env;
  RunOptions& o = ctx.options;
  switch (c) {
    case 'S': {
      const unsigned slot = to_number(optarg);
      return run_setter(ctx, [&] { return ops.switch_system(env, slot); },
                        "switch system faild.\n");
    }
    case 'D':
      o.arg_bootdelay = static_cast<uint8_t>(to_number(optarg));
      return run_setter(ctx, [&] { return ops.set_bootdelay(env, o.arg_bootdelay); },
                        "update bootdelay faild.\n");
    // auto_boot, auto_dl and pri_addr keep their number and change
    // nothing; they have no failure text of their own.
    case OPT_AUTO_BOOT:
      o.arg_auto_boot = static_cast<uint8_t>(to_number(optarg));
      return run_setter(ctx, [&] { return ops.set_auto_boot(env, o.arg_auto_boot); }, nullptr);
    case OPT_AUTO_DL:
      o.arg_auto_dl = static_cast<uint8_t>(to_number(optarg));
      return run_setter(ctx, [&] { return ops.set_auto_dl(env, o.arg_auto_dl); }, nullptr);
    case OPT_PRI_ADDR:
      o.arg_pri_addr = static_cast<uint32_t>(to_number(optarg));
      return run_setter(ctx, [&] { return ops.set_pri_addr(env, o.arg_pri_addr); }, nullptr);
    default: return std::nullopt;
  }
}

// One option of the scan: unknown options, missing arguments and -? stop it.
Scan scan_option(CliContext& ctx, int c, int argc, char** argv) {
  if (const auto r = scan_setter_option(ctx, c)) return *r;
  if (const auto r = scan_action_option(ctx, c)) return *r;
  refuse(ctx, JsonErrorKind::usage, "Error: Unknow option\n", refused_word(argc, argv));
  return Scan::stop;
}

}  // namespace

int scan_options(CliContext& ctx, int argc, char** argv) {
  if (const std::string refusal = progress_refusal(ctx, argc, argv); !refusal.empty()) {
    refuse(ctx, JsonErrorKind::usage, refusal);
    print_refusal_help(ctx);
    return -1;
  }
  optind = 0;  // a fresh parser state, so the scan can run more than once
  opterr = 1;   // the parser's own diagnostics stay on
  bool failed = false;
  for (int c = next_option(argc, argv); c != -1; c = next_option(argc, argv)) {
    const Scan r = scan_option(ctx, c, argc, argv);
    failed = failed || r != Scan::go_on;
    if (r == Scan::stop) break;
  }
  if (failed ||
      (argc - optind == 1 && !take_image_path(ctx, ctx.options.upfw_file, argv[optind]))) {
    print_refusal_help(ctx);
    return -1;
  }
  return 0;
}

bool options_may_write(int argc, char** argv) {
  bool writes = false;
  walk_options(argc, argv, [&writes](int c) {
    if (c == OPT_HELP || c == 'v' || c == OPT_SHOW || c == 'l' || c == OPT_AUTO_BOOT ||
        c == OPT_AUTO_DL || c == OPT_PRI_ADDR || c == OPT_JSON || c == OPT_PROGRESS ||
        c == OPT_PROGRESS_FD || c == OPT_PLAN || c == OPT_RELEASE || c == OPT_HEALTH_TIMEOUT ||
        c == OPT_STREAM_TIMEOUT) {
      return true;
    }
    // Unknown options, a missing argument and -? end the scan before
    // anything behind them acts.
    writes = c != '?' && c != ':';
    return false;
  });
  return writes;
}

}  // namespace upd

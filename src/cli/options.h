// The command line: option tables, help text, option scan and the run
// options it fills (a value in the command line's context,
// cli/cli_context.h).
#pragma once

#include <getopt.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "commands/health_checks.h"
#include "image/stream_source.h"

namespace upd {

struct CliContext;  // cli/cli_context.h

constexpr int kOptionCount = 25;
constexpr const char* kShortOptions = "?vualS:N:C:D:E:W:";
constexpr const char* kDefaultUpfwFile = "/dev/shm/updateFM.bin";

constexpr size_t kUpfwFileSize = 128;
constexpr size_t kSnSize = 32;
constexpr size_t kBootTextSize = 512;
constexpr size_t kPriFileSize = 32;

// Option codes that are no letter.
enum OptionCode : int {
  OPT_HELP = 0,
  OPT_SHOW = 2,
  OPT_BOOTARGS = 3,
  OPT_BOOTCMD = 4,
  OPT_AUTO_DL = 5,
  OPT_AUTO_BOOT = 6,
  OPT_PRI_ADDR = 7,
  OPT_PRI_FILE = 8,
  OPT_SERVERIP = 20,
  OPT_ETH0_IP = 22,
  OPT_ETH0_MASK = 23,
  OPT_ETH0_GW = 24,
  OPT_WIFI0_IP = 26,
  OPT_WIFI0_MASK = 27,
  OPT_WIFI0_GW = 28,
  // The program's own options (not in long_options, not in the help).
  OPT_JSON = 40,
  OPT_PROGRESS = 41,
  OPT_PLAN = 42,
  OPT_CONFIRM = 43,
  OPT_RELEASE = 44,
  // --progress-fd: the parser reports it as OPT_PROGRESS (see
  // kOwnOptionCount); the scan tells it apart.
  OPT_PROGRESS_FD = 45,
  OPT_HEALTH_TIMEOUT = 46,
  OPT_STREAM_TIMEOUT = 47,
};

// --progress: the progress of -u for people (a line on standard error) or
// for programs (JSON lines, docs/json.md).
enum ProgressMode : uint8_t { kProgressNone = 0, kProgressText = 1, kProgressJson = 2 };

// The program's own long options: "json", "progress", "plan", "release" and
// "progress-fd". None of their abbreviations is an abbreviation of one of
// the 25 options, so each spelling of those keeps its meaning.
// "progress-fd" has the parser's entry of "progress" (optional argument,
// same code), so that an abbreviation of both ("--pro") still means
// --progress, and "--progress-fd N" takes N as a separate word or after "=".
constexpr int kOwnOptionCount = 5;
// --stream-timeout SECONDS: the time limit of an image read from standard
// input ("-"). Its abbreviations ("--st" and longer) abbreviate no other
// option.
constexpr int kStreamOptionCount = 1;
// --confirm (trial boots) and, behind it, the hidden spelling "c" of
// cmdline: "--c" abbreviates both cmdline and confirm, and an exact name
// wins over abbreviations, so "--c" keeps meaning cmdline. Then
// --health-timeout SECONDS and the hidden spellings "h" and "he" of help,
// which it shares with help in the same way.
constexpr int kTrialOptionCount = 5;

// What the command line asked for, filled by scan_options: the run options
// and the argument holders of the variable-setting options. A fresh value
// holds the initial values (the image path "/dev/shm/updateFM.bin").
struct RunOptions {
  RunOptions();

  char upfw_file[kUpfwFileSize] = {};
  uint8_t opt_upfw = 0;
  uint8_t opt_analysis = 0;
  uint8_t opt_list = 0;
  // The program's own run options: --json, --progress[=json] (a ProgressMode)
  // and --progress-fd N (-1: standard error).
  uint8_t opt_json = 0;
  uint8_t opt_progress = kProgressNone;
  int opt_progress_fd = -1;
  // --plan IMAGE: show what the update with IMAGE would do (upfw_file holds
  // the image), writing nothing.
  uint8_t opt_plan = 0;
  // --confirm: confirm the slot on trial boot, or record the fall-back from
  // it (commands/trial_confirm.h); runs after the scan, before the image
  // actions.
  uint8_t opt_confirm = 0;
  // --health-timeout SECONDS: the time limit of each health check that
  // --confirm runs (1 to kHealthTimeoutMaxS, commands/health_checks.h;
  // kHealthTimeoutDefaultS without the option). A value that is no such
  // number is refused before any option acts.
  unsigned opt_health_timeout = kHealthTimeoutDefaultS;
  // --stream-timeout SECONDS: how long an image read from standard input
  // ("-") may go without a byte before the run ends.
  uint64_t opt_stream_timeout_s = kStreamTimeoutDefaultS;

  // The argument holders of the setters: the text handed to the setter of
  // sn, cmdline/bootargs/bootcmd and pri_file, and the numbers of delay,
  // auto_boot, auto_dl and pri_addr.
  char arg_sn[kSnSize] = {};
  char arg_boot_text[kBootTextSize] = {};
  char arg_pri_file[kPriFileSize] = {};
  uint8_t arg_bootdelay = 0;
  uint8_t arg_auto_boot = 0;
  uint8_t arg_auto_dl = 0;
  uint32_t arg_pri_addr = 0;
};

// The long options of the help text, in its order, and the all-zero entry
// that ends the table for the parser.
inline constexpr struct option long_options[kOptionCount + 1] = {
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, 'v'},
    {"show", no_argument, nullptr, OPT_SHOW},
    {"upfw", no_argument, nullptr, 'u'},
    {"analysis", no_argument, nullptr, 'a'},
    {"list", no_argument, nullptr, 'l'},
    {"system", required_argument, nullptr, 'S'},
    {"sn", required_argument, nullptr, 'N'},
    {"cmdline", required_argument, nullptr, 'C'},
    {"bootargs", required_argument, nullptr, OPT_BOOTARGS},
    {"bootcmd", required_argument, nullptr, OPT_BOOTCMD},
    {"delay", required_argument, nullptr, 'D'},
    {"auto_boot", required_argument, nullptr, OPT_AUTO_BOOT},
    {"auto_dl", required_argument, nullptr, OPT_AUTO_DL},
    {"pri_addr", required_argument, nullptr, OPT_PRI_ADDR},
    {"pri_file", required_argument, nullptr, OPT_PRI_FILE},
    {"serverip", required_argument, nullptr, OPT_SERVERIP},
    {"eth0_mac", required_argument, nullptr, 'E'},
    {"eth0_ip", required_argument, nullptr, OPT_ETH0_IP},
    {"eth0_mask", required_argument, nullptr, OPT_ETH0_MASK},
    {"eth0_gw", required_argument, nullptr, OPT_ETH0_GW},
    {"wifi0_mac", required_argument, nullptr, 'W'},
    {"wifi0_ip", required_argument, nullptr, OPT_WIFI0_IP},
    {"wifi0_mask", required_argument, nullptr, OPT_WIFI0_MASK},
    {"wifi0_gw", required_argument, nullptr, OPT_WIFI0_GW},
    {nullptr, 0, nullptr, 0},
};

// True when the command line asks for --json anywhere (as an option, not as
// another option's argument or after "--"), also behind an option that
// stops the scan. Looks only: nothing is acted on, nothing printed, and the
// argument vector is left as it is.
bool json_requested(int argc, char** argv);

// Scans the whole command line, acting on each option in order on the
// context's environment (the image actions are only flagged in the
// context's options). Returns 0, or -1 after printing the help when
// an option failed or was not understood, or the image path was refused;
// the run then ends with that code. A bad --progress value or
// --progress-fd is refused before any option acts. With --json the help
// of a refusal goes to standard error and every failure is noted for the
// document, with what each setter, -S and --confirm changed.
int scan_options(CliContext& ctx, int argc, char** argv);

// Whether the scan of this command line would act on an option that may
// write the flash, the environment or the update log: the image actions
// -u and -a, -S and every variable setter up to the first option that the
// scan does not understand (where it stops). Help, -v, --show, -l and
// auto_boot, auto_dl, pri_addr (which change nothing) and --plan only read. Walks the
// command line silently, with the scan's own parser and abbreviation rules,
// on a copy of argv (the parser reorders the words it walks).
bool options_may_write(int argc, char** argv);

}  // namespace upd
